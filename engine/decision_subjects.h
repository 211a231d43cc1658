// The decision subjects: every part of a proxy that engine selection may
// remove, by name, and the drop set that removes them from a proxy's copy.
#pragma once

#include "engine/decision_trace.h"
#include "proxy/canonical_proxy.h"

#include <cstddef>
#include <cstdint>

constexpr size_t PROXY_MODEL_FIELD_COUNT = 134;
constexpr size_t PROXY_SUBJECT_COUNT = 166;
constexpr size_t PROXY_SUBJECT_MAX_FIELDS = 31;

enum : uint32_t { SUBJECT_KIND_FIELD = 0, SUBJECT_KIND_BLOCK = 1, SUBJECT_KIND_FEATURE = 2 };

struct DecisionSubject {
  uint32_t id;
  const char *name;
  uint32_t kind;
  uint8_t fields[PROXY_SUBJECT_MAX_FIELDS];
  uint8_t field_count;
};

// One flag per model field id, 1 meaning "drop".
struct FieldDropSet {
  uint8_t drop[PROXY_MODEL_FIELD_COUNT] = {};
};

const DecisionSubject *proxy_subject_get(uint32_t id);
// None for none, an empty or an unknown name.
const DecisionSubject *proxy_subject_find(const char *name);
// "field", "block", "feature".
const char *proxy_subject_kind_name(uint32_t kind);
// 1 after flagging every field id of the subject; 0 for an unknown subject,
// no set, or a set shorter than the model's field count.
int proxy_subject_mark_fields(uint32_t id, uint8_t *set, size_t size);
// Removes every flagged field from the model's record: 1, or 0 for bad
// arguments or an xhttp extra that cannot be rewritten (the record may then
// be partly changed).
int proxy_canonical_drop_fields(CanonicalProxy *model, const uint8_t *set, size_t size);
// The subject that a drop of a decision field removes.
uint32_t proxy_decision_subject_for_field(const CanonicalProxy *model, uint32_t route, uint32_t field,
                                          const FieldDecision &decision);
