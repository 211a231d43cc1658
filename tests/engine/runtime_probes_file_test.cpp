// The sing-box capability answers across daemon runs: taken back from the
// file as facts only for the very same binary and only from a well-formed
// file that is the daemon's own; an unknown answer is never kept.
#include "engine/runtime_probes_file.h"

#include "engine/engine_test_util.h"
#include "engine/runtime_probes.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace {

using engine_test::EngineEnv;

class RuntimeProbesFile : public EngineEnv {
 protected:
  void SetUp() override {
    EngineEnv::SetUp();
    calls_file = tree.root + "/calls";
    file = tree.root + "/runtime-probes";
    setenv("KX_SINGBOX_CALLS", calls_file.c_str(), 1);
  }
  void TearDown() override {
    runtime_probes_set_answer_hook(nullptr);
    unsetenv("KX_SINGBOX_CALLS");
    unsetenv("KX_SINGBOX_EXIT");
    EngineEnv::TearDown();
  }

  int calls() const {
    std::ifstream in(calls_file);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) ++n;
    return n;
  }
  static std::string read(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static void write(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::trunc) << text;
    chmod(path.c_str(), 0600);
  }
  static EngineCapabilitySet measure() {
    EngineCapabilitySet caps;
    proxy_caps_probe_singbox(nullptr, &caps);
    return caps;
  }

  std::string calls_file, file;
};

// The stand-in's default build carries TUIC; the file says it does not. A
// restored answer is taken as the binary's own: no probe runs and the flag
// follows the file.
std::string with_tuic_refused(std::string text) {
  const std::string supported = "probe 1 /tmp/kx-tuic-probe-";
  const size_t at = text.find(supported);
  if (at != std::string::npos) text[at + 6] = '0';
  return text;
}

TEST_F(RuntimeProbesFile, AnswersComeBackOnlyFromAWellFormedPrivateFileOfTheSameBinary) {
  const std::string binary = install_singbox();
  runtime_probes_file_attach(file);  // nothing there yet
  ASSERT_TRUE(measure().native_tuic);
  const int asked = calls();
  ASSERT_GT(asked, 0);
  // Saved as each answer came.
  const std::string saved = read(file);
  ASSERT_NE(saved.find("probe 1 /tmp/kx-tuic-probe-"), std::string::npos) << saved;
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  struct file_case {
    const char *name;
    std::function<void()> prepare;
    bool restored;
  };
  const file_case cases[] = {
      {"readable by others",
       [&] {
         write(file, with_tuic_refused(saved));
         chmod(file.c_str(), 0644);
       },
       false},
      {"unknown header", [&] { write(file, "kestrelix-runtime-probes 2" + with_tuic_refused(saved).substr(26)); },
       false},
      {"an answer that is neither 1 nor 0",
       [&] {
         std::string text = with_tuic_refused(saved);
         text.replace(text.find("probe 0 "), 8, "probe -1 ");
         write(file, text);
       },
       false},
      {"cut in the middle of a line",
       [&] {
         const std::string text = with_tuic_refused(saved);
         write(file, text.substr(0, text.find("probe ") + 9));
       },
       false},
      {"no binary line", [&] { write(file, "kestrelix-runtime-probes 1\n"); }, false},
      {"binary line with a bad identity",
       [&] {
         std::string text = with_tuic_refused(saved);
         text.replace(text.find("binary ") + 7, 1, "x");
         write(file, text);
       },
       false},
      {"another binary's",
       [&] {
         std::string text = with_tuic_refused(saved);
         const size_t path_at = text.find(binary);
         text.replace(path_at, binary.size(), binary + "-other");
         write(file, text);
       },
       false},
      {"the same binary's", [&] { write(file, with_tuic_refused(saved)); }, true},
  };
  for (const file_case &c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    if (c.restored) {
      EXPECT_GT(runtime_probes_file_load(file), 0);
      EXPECT_FALSE(measure().native_tuic) << "the restored answer stands";
    } else {
      EXPECT_EQ(runtime_probes_file_load(file), 0);
      EXPECT_TRUE(measure().native_tuic) << "the file was not trusted";
    }
    EXPECT_EQ(calls(), asked) << "nothing is asked again of the same binary";
  }
}

TEST_F(RuntimeProbesFile, ANewBinaryIsAskedAgainAndUnknownAnswersAreNotKept) {
  const std::string binary = install_singbox();
  runtime_probes_file_attach(file);
  measure();
  const int asked = calls();
  ASSERT_GT(asked, 0);
  const std::string saved = read(file);

  // The same content installed anew is another binary: the old answers are
  // not taken, every probe runs again.
  install_singbox();
  EXPECT_EQ(runtime_probes_file_load(file), 0);
  measure();
  EXPECT_EQ(calls(), 2 * asked);

  // Once more, now with every check ending without a verdict.
  install_singbox();
  setenv("KX_SINGBOX_EXIT", "2", 1);
  const EngineCapabilitySet caps = measure();
  EXPECT_FALSE(caps.native_tuic);
  EXPECT_TRUE(runtime_probes_snapshot().answers.empty());
  EXPECT_EQ(runtime_probes_file_save(file), 0);
  EXPECT_EQ(read(file).find("probe "), std::string::npos) << read(file);
}

}  // namespace
