// SPDX-License-Identifier: Apache-2.0
// The environment files as people and the console write them, read by this
// reader and by systemd's own generator (the reference): the two agree on
// every name, and a value the console writes reads back as written or is
// refused with the file left as it was.
#include "environment/environment_d.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "environment_generator.h"
#include "generated_values.h"
#include "environment/user_environment.h"
#include "writer_rows.h"

namespace vq::platform {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Lines a person may write: assignments in every quoting form, references,
// escapes, continuation lines, comments (one that goes on over the next
// line too), lines that set nothing, CR LF and lone CR, no last line end.
class HandWritten {
 public:
  explicit HandWritten(vq_test::Generated* gen) : gen_(*gen) {}

  std::string File() {
    std::string text;
    const size_t n = gen_.Below(8);
    for (size_t i = 0; i < n; ++i) text += Line();
    if (!text.empty() && gen_.OneIn(4)) text.pop_back();  // no last line end
    return text;
  }

  std::string Name() { return gen_.Pick(names_); }

 private:
  std::string Blanks() { return gen_.Text({" ", "\t"}, 2); }
  std::string End() { return gen_.OneIn(5) ? "\r\n" : gen_.OneIn(12) ? "\r" : "\n"; }
  std::string Pieces() {
    std::vector<std::string> pieces = vq_test::ValuePieces();
    pieces.insert(pieces.end(), {"$VQ_A", "${VQ_B}", "${VQ_C:-c$VQ_A}", "${VQ_A:+a${VQ_D}}", "$VQ_BASE", "${VQ_A:x}",
                                 "${VQ_B-d}", "$1", "${}"});
    return gen_.Text(pieces, 5);
  }
  std::string Part() {
    switch (gen_.Below(6)) {
      case 0: {  // single quotes: everything as it is, line breaks too
        std::string inside = Pieces();
        for (char& c : inside)
          if (c == '\'') c = '_';
        if (gen_.OneIn(6)) inside += "\n";
        return "'" + inside + "'";
      }
      case 1: {  // double quotes with escapes
        std::string inside;
        for (char c : Pieces()) {
          if (c == '"' || (c == '\\' && gen_.OneIn(2))) inside += '\\';
          inside += c;
        }
        if (gen_.OneIn(6)) inside += gen_.OneIn(2) ? "\n" : "\\\n";
        return "\"" + inside + "\"";
      }
      case 2:  // an escaped character, a continuation line
        return gen_.OneIn(3) ? "\\\n" : "\\" + gen_.Pick(vq_test::ValuePieces());
      default: {  // bare text (a quote inside it is text)
        std::string bare = Pieces();
        if (!bare.empty() && (bare.back() == '\\')) bare.pop_back();
        return bare;
      }
    }
  }
  std::string Line() {
    switch (gen_.Below(10)) {
      case 0:
        return gen_.Pick(std::vector<std::string>{"#", ";"}) + Pieces() + (gen_.OneIn(4) ? "\\" : "") + End();
      case 1:
        return Blanks() + End();
      case 2:  // sets nothing
        return Name() + "=" + gen_.Pick(std::vector<std::string>{"", "\"\"", "''", "  "}) + End();
      case 3:  // not a name
        return gen_.Pick(std::vector<std::string>{"1X", "A-B", "\xEF\xBB\xBFVQ_A", "VQ A", "noequals"}) + "=v" + End();
      default: {
        std::string value;
        const size_t parts = 1 + gen_.Below(3);
        for (size_t i = 0; i < parts; ++i) value += Part() + (gen_.OneIn(3) ? Blanks() : "");
        return Blanks() + Name() + Blanks() + "=" + Blanks() + value + End();
      }
    }
  }

  vq_test::Generated& gen_;
  const std::vector<std::string> names_ = {"VQ_A", "VQ_B", "VQ_C", "VQ_D", "VQ_BASE"};
};

class EnvironmentFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vq_envd_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ASSERT_EQ(::mkdir((root_ + "/config").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((root_ + "/config/environment.d").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((root_ + "/home").c_str(), 0700), 0);
    // The generator reads the machine's own folders: so does this reader here.
    Save("HSM_MACHINE_CONFIG_DIR", nullptr);
    Save("XDG_CONFIG_HOME", (root_ + "/config").c_str());
    Save("HOME", (root_ + "/home").c_str());
    Save("VQ_BASE", "from the manager");
    for (const char* name : {"VQ_A", "VQ_B", "VQ_C", "VQ_D", "NOPE", "X"}) Save(name, nullptr);
    base_ = {{"HOME", root_ + "/home"}, {"XDG_CONFIG_HOME", root_ + "/config"}, {"VQ_BASE", "from the manager"}};
  }
  void TearDown() override {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->had) ::setenv(it->name.c_str(), it->value.c_str(), 1);
      else ::unsetenv(it->name.c_str());
    }
    [[maybe_unused]] int rc = std::system(("rm -rf '" + root_ + "'").c_str());
  }
  void Save(const std::string& name, const char* value) {
    const char* old = std::getenv(name.c_str());
    saved_.push_back({name, old ? old : "", old != nullptr});
    if (value != nullptr) ::setenv(name.c_str(), value, 1);
    else ::unsetenv(name.c_str());
  }
  std::string Folder() const { return root_ + "/config/environment.d"; }
  std::map<std::string, std::string> Reference() {
    auto set = vq_test::RunEnvironmentGenerator(root_ + "/config", base_);
    EXPECT_TRUE(set.has_value()) << "the generator did not run";
    return set.value_or(std::map<std::string, std::string>{});
  }

  std::string root_;
  std::map<std::string, std::string> base_;
  struct SavedVar {
    std::string name, value;
    bool had;
  };
  std::vector<SavedVar> saved_;
};

// Files written by hand, three of them around the console's own, read by
// the generator and by this reader: every name the same.
TEST_F(EnvironmentFilesTest, HandWrittenFilesReadAsTheGeneratorReadsThem) {
  vq_test::Generated gen(vq_test::PropertySeed(11601));
  PROPERTY_SEED_TRACE(gen);
  HandWritten person(&gen);
  for (int round = 0; round < 120; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    std::string files_text;
    for (const char* file : {"40-early.conf", "60-velkor.conf", "80-late.conf"}) {
      const std::string text = person.File();
      WriteFile(Folder() + "/" + file, text);
      files_text += std::string("--- ") + file + "\n" + text + "\n";
    }
    SCOPED_TRACE(files_text);
    const std::map<std::string, std::string> reference = Reference();
    const EnvironmentInForce ours = EvaluateEnvironment(base_, EnvironmentFiles());
    ASSERT_EQ(ours.values, reference);
  }
}

// Rows of the forms the generator reads its own way, each checked against it.
TEST_F(EnvironmentFilesTest, FormsReadAsTheGeneratorReadsThem) {
  const struct {
    const char* name;
    const char* text;
  } rows[] = {
      {"a name set twice: the last one is in force", "VQ_A=first\nVQ_A=last\n"},
      {"a name set twice, the second with nothing", "VQ_A=first\nVQ_A=\n"},
      {"references to what came before and the manager", "VQ_A=$HOME/logs\nVQ_B=${VQ_A}:${VQ_BASE}\n"},
      {"default and alternative", "VQ_A=${NOPE:-def}\nVQ_B=${VQ_A:+alt}\nVQ_C=${VQ_A:-unused}\n"},
      {"a default holding a reference", "VQ_A=${NOPE:-${HOME}/x}\n"},
      {"dollars kept", "VQ_A=$$HOME\nVQ_B=a$\nVQ_C=${\nVQ_D=$\n"},
      {"a reference to a name set later is empty", "VQ_A=[$VQ_B]\nVQ_B=b\n"},
      {"set empty", "VQ_A=x\nVQ_A=${VQ_A:+}\n"},
      {"a comment ending in a backslash hides the next line", "# note \\\nVQ_A=hidden\nVQ_B=seen\n"},
      {"a continuation line", "VQ_A=a\\\nb\n"},
      {"a byte-order mark makes the first line no name", "\xEF\xBB\xBFVQ_A=1\nVQ_B=2\n"},
      {"a lone CR ends a line", "VQ_A=1\rVQ_B=2\n"},
      {"a bad test ends expansion", "VQ_A=${HOME:x}${HOME:-y}\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WriteFile(Folder() + "/60-velkor.conf", row.text);
    EXPECT_EQ(EvaluateEnvironment(base_, EnvironmentFiles()).values, Reference());
  }
  // A NUL byte anywhere in a file: the generator's reading of that file,
  // whatever it makes of the rest, is this reader's too.
  const std::string nul_rows[] = {
      std::string("VQ_A=1\nVQ_B=2") + std::string(1, '\0') + "x\nVQ_C=3\n",
      std::string(1, '\0') + "VQ_A=1\n",
      std::string("VQ_A=1\nVQ_B=2\n") + std::string(1, '\0'),
  };
  for (const std::string& text : nul_rows) {
    SCOPED_TRACE(testing::PrintToString(text));
    WriteFile(Folder() + "/40-early.conf", "VQ_D=early\n");
    WriteFile(Folder() + "/60-velkor.conf", text);
    EXPECT_EQ(EvaluateEnvironment(base_, EnvironmentFiles()).values, Reference());
    ::unlink((Folder() + "/40-early.conf").c_str());
  }
  // The one place the order shows: the last assignment wins.
  WriteFile(Folder() + "/60-velkor.conf", "VQ_A=first\nVQ_A=last\n");
  ::setenv("HOME", base_["HOME"].c_str(), 1);
  std::string value;
  ASSERT_TRUE(ReadUserEnvironmentValue("VQ_A", &value));
  EXPECT_EQ(value, "last");
  ASSERT_TRUE(ReadEnvironmentValueInForce("VQ_A", &value));
  EXPECT_EQ(value, "last");
}

// The console's writer over files a person wrote: the value reads back as
// written, in the generator and in this reader, or the write is refused
// and the file is left as it was. A file read after the console's one
// that sets the name refuses it; one read before it is overridden, and
// clearing such a name writes the empty form the generator takes.
TEST_F(EnvironmentFilesTest, ConsoleWritesReadBackAsWrittenOrAreRefused) {
  vq_test::Generated gen(vq_test::PropertySeed(11602));
  PROPERTY_SEED_TRACE(gen);
  HandWritten person(&gen);
  const std::string file = Folder() + "/60-velkor.conf";
  int written = 0;
  int refused = 0;
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    WriteFile(Folder() + "/40-early.conf", person.File());
    WriteFile(Folder() + "/80-late.conf", gen.OneIn(3) ? person.File() : "");
    WriteFile(file, person.File());
    const std::string name = person.Name();
    std::string value = gen.OneIn(6) ? "" : gen.Text(vq_test::ValuePieces(), 6, 9);
    SCOPED_TRACE(testing::Message() << "40: " << ReadFile(Folder() + "/40-early.conf") << "\n60: " << ReadFile(file)
                                    << "\n80: " << ReadFile(Folder() + "/80-late.conf") << "\nset " << name << " to ["
                                    << value << "]");
    const std::string before = ReadFile(file);
    EnvironmentWriteReport report;
    const bool ok = gen.OneIn(2) ? SetUserEnvironmentValues({{name, value}}, {}, &report)
                    : value.empty() ? SetUserEnvironmentValues({}, {name}, &report)
                                    : SetUserEnvironmentValues({{name, value}}, {}, &report);
    const std::map<std::string, std::string> reference = Reference();
    if (!ok) {
      ++refused;
      EXPECT_EQ(ReadFile(file), before) << "a refused write leaves the file as it was";
      // A line break, a tab or any other control character: the session
      // would not get it as itself.
      const bool control = HasControlCharacter(value);
      EXPECT_TRUE(control || !report.overridden_by.empty() || !report.shared_line.empty()) << "errno " << errno;
      if (!report.overridden_by.empty()) {
        EXPECT_EQ(report.overridden_by, Folder() + "/80-late.conf");
      }
      continue;
    }
    ++written;
    const auto in_force = reference.find(name);
    if (value.empty()) {
      EXPECT_TRUE(in_force == reference.end() || in_force->second.empty());
    } else {
      ASSERT_NE(in_force, reference.end());
      EXPECT_EQ(in_force->second, value);
    }
    // This reader agrees with the generator on every name afterwards.
    EXPECT_EQ(EvaluateEnvironment(base_, EnvironmentFiles()).values, reference);
  }
  // Both ends were met.
  EXPECT_GT(written, 50);
  EXPECT_GT(refused, 5);
}

// The manager's environment as this process stands in for it: a name the
// process has (the login gave it) and a file sets was not the manager's at
// login, so a reference to it before its assignment, or its own default,
// reads as the generator reads it, not with the process's value.
TEST_F(EnvironmentFilesTest, ANameInTheProcessAndInAFileIsNotTheManagers) {
  const struct {
    const char* name;
    const char* early;   // 40-early.conf
    const char* velkor;  // 60-velkor.conf
  } rows[] = {
      {"a reference before the file sets it", "", "VQ_B=[$VQ_A]\nVQ_A=file\n"},
      {"its own default", "", "VQ_A=${VQ_A:-default}\n"},
      {"its own value extended", "", "VQ_A=${VQ_A}:more\n"},
      {"an alternative in an earlier file", "VQ_B=${VQ_A:+on}\n", "VQ_A=file\n"},
      {"the manager's own name beside it", "VQ_B=$VQ_BASE/${VQ_A}\n", "VQ_A=file\n"},
  };
  Save("VQ_A", "from the login");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WriteFile(Folder() + "/40-early.conf", row.early);
    WriteFile(Folder() + "/60-velkor.conf", row.velkor);
    const std::map<std::string, std::string> reference = Reference();  // the manager has no VQ_A
    const std::vector<std::string> files = EnvironmentFiles();
    EXPECT_EQ(EvaluateEnvironment(ManagerEnvironment(files), files).values, reference);
    for (const char* name : {"VQ_A", "VQ_B"}) {
      std::string value;
      const bool set = ReadEnvironmentValueInForce(name, &value);
      EXPECT_EQ(set, reference.count(name) != 0) << name;
      if (set && reference.count(name) != 0) {
        EXPECT_EQ(value, reference.at(name)) << name << " in force";
      }
    }
  }
  WriteFile(Folder() + "/40-early.conf", "");
}

// One file name in the user's folder and the machine's: the user's hides
// the machine's whole file, names it alone sets included; the machine's
// other files are read. Also when the user's file is the one about to be
// written, and when it is not there yet.
TEST_F(EnvironmentFilesTest, ANameInTwoFoldersIsReadFromTheFirstOnly) {
  const std::string machine = root_ + "/machine";
  ASSERT_EQ(::mkdir(machine.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((machine + "/environment.d").c_str(), 0700), 0);
  Save("HSM_MACHINE_CONFIG_DIR", machine.c_str());
  const std::string user_file = Folder() + "/60-velkor.conf";
  const std::string machine_file = machine + "/environment.d/60-velkor.conf";
  WriteFile(machine_file, "VQ_A=machine\nVQ_B=only the machine's\n");
  WriteFile(machine + "/environment.d/50-other.conf", "VQ_C=other\n");
  WriteFile(user_file, "VQ_A=user\n");

  const EnvironmentInForce read = EvaluateEnvironment(base_, EnvironmentFiles());
  const std::map<std::string, std::string> expected = {{"VQ_A", "user"}, {"VQ_C", "other"}};
  EXPECT_EQ(read.values, expected);
  EXPECT_EQ(read.source.at("VQ_A"), user_file);
  std::string value, source;
  ASSERT_TRUE(ReadEnvironmentValueInForce("VQ_A", &value, &source));
  EXPECT_EQ(value, "user");
  EXPECT_EQ(source, user_file);
  EXPECT_FALSE(ReadEnvironmentValueInForce("VQ_B", &value)) << "the hidden file's name read as " << value;

  // The user's text about to be written, the file there and not there yet.
  for (const bool there : {true, false}) {
    SCOPED_TRACE(there ? "the user's file there" : "no user's file yet");
    if (!there) {
      ASSERT_EQ(::unlink(user_file.c_str()), 0);
    }
    const EnvironmentInForce next =
        EvaluateEnvironment(base_, EnvironmentFiles(), std::make_pair(user_file, std::string("VQ_A=next\n")));
    const std::map<std::string, std::string> want = {{"VQ_A", "next"}, {"VQ_C", "other"}};
    EXPECT_EQ(next.values, want);
  }
}

// A file of some kilobytes, its assignments spread over it and the last at
// its end: read whole, as the generator reads it.
TEST_F(EnvironmentFilesTest, ALongFileIsReadToItsEnd) {
  for (const size_t size : {size_t{300}, size_t{700}, size_t{4200}, size_t{70000}}) {
    SCOPED_TRACE(testing::Message() << size << " bytes");
    std::string text = "VQ_A=first\n";
    for (int i = 0; text.size() < size; ++i)
      text += i % 5 == 0 ? "VQ_B=value " + std::to_string(i) + " of a long file\n"
                         : "# a comment line of the long file, number " + std::to_string(i) + "\n";
    text += "VQ_C=${VQ_B}/last\nVQ_A=at the end\n";
    WriteFile(Folder() + "/60-velkor.conf", text);
    const std::map<std::string, std::string> reference = Reference();
    ASSERT_EQ(reference.count("VQ_A"), 1u);
    EXPECT_EQ(reference.at("VQ_A"), "at the end");
    EXPECT_EQ(EvaluateEnvironment(base_, EnvironmentFiles()).values, reference);
    std::string value;
    ASSERT_TRUE(ReadEnvironmentValueInForce("VQ_C", &value));
    EXPECT_EQ(value, reference.at("VQ_C"));
    ASSERT_TRUE(ReadUserEnvironmentValue("VQ_A", &value));
    EXPECT_EQ(value, "at the end");
  }
}

// Every kind of path where a file of the folder should be: read when it is
// a file (or a link to one), passed over otherwise, never waited on.
TEST_F(EnvironmentFilesTest, ReaderRow) {
  vq::test::CheckReaderRow({READER_ROW("platform/environment/environment_d.cpp"),
                           [](const std::string& folder) {
                             ::setenv("XDG_CONFIG_HOME", (folder + "/config").c_str(), 1);
                             ::setenv("HSM_MACHINE_CONFIG_DIR", (folder + "/machine").c_str(), 1);
                             const std::string dir = folder + "/config/environment.d";
                             [[maybe_unused]] int rc = std::system(("mkdir -p '" + dir + "'").c_str());
                             return dir + "/50-row.conf";
                           },
                           [] { return std::string("ROW=read back\n"); },
                           [](const std::string&) {
                             const EnvironmentInForce env = EvaluateEnvironment({}, EnvironmentFiles());
                             return env.Has("ROW") && env.values.at("ROW") == "read back";
                           },
                           /*fixed_name=*/true});
}

}  // namespace
}  // namespace vq::platform
