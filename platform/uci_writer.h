// Writer of the UCI text format in the layout the platform's commit and
// export produce, and the quoting shared by files, delta records and the
// command-line output. A value is always written inside single quotes with
// ' as '\'', so whatever it holds it stays one value of one option.
#pragma once

#include <string>
#include <string_view>

#include "platform/uci_model.h"

// 'text' with every ' written as '\''.
void uci_append_quoted(std::string &out, std::string_view text);
std::string uci_quote(std::string_view text);

// The file body as commit writes it: per section an empty line, "config TYPE"
// [ 'NAME'], then "\toption NAME 'VALUE'" or one "\tlist NAME 'ITEM'" per
// item; one more LF at the end (a lone LF for an empty package). With
// `with_names` anonymous sections carry their generated names too; without,
// an anonymous section whose name the reader would generate again for a
// named one further on (they would merge, or the file be refused) keeps its
// own name. The package must not hold an edit batch open.
// UCI_ERR_INVAL when a type, name or value cannot be written faithfully (a bad
// type or name, or a NUL byte), UCI_ERR_MEM when the memory for the text was
// refused; then nothing is produced.
uci_status uci_write_package(const uci_package &pkg, std::string &out, bool with_names = false);
