// SPDX-License-Identifier: Apache-2.0
#include "environment/environment_d.h"

#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "files/app_folders.h"
#include "files/file_reader.h"
#include "environment/user_environment.h"

// Works out the variables a session gets from the environment.d folders. The folders are listed
// into one set of files ordered by file name, each file's text is parsed into assignments, and the
// references in each value are expanded against what earlier assignments and a base environment
// gave. A caller can put the text of one file in place of what is on disk, and so see the outcome
// of an edit before it is saved. The base comes from this process's own environment, less the
// names the files assign. Folder listings that break off are reported through a per-thread chain
// of watches.
extern char** environ;

namespace vq::platform {
namespace {

constexpr size_t kEnvironmentFileLimit = 1 << 20;

bool IsNewline(char c) { return c == '\n' || c == '\r'; }
// Line ends count as blanks too, so the parser tests IsNewline first wherever a line end has a
// meaning of its own.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Decodes each sequence to its code point, because the bit patterns alone would let through forms
// the standard forbids. For C3 A9, n is 1 and cp starts at 3; 3 * 64 + 0x29 gives 0xE9, which is
// accepted. C0 80 decodes to 0, below the 0x80 a two-byte form must reach, and is refused. A
// sequence cut off by the end of the text is refused as well.
bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are no UTF-8.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

std::string Basename(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool IsEnvironmentName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::all_of(name.begin(), name.end(), IsNameChar);
}

// Reads the text in one pass, a character at a time. An entry's text stays unset when no character
// was added to its value, so A= and A="" both give an entry without text, which
// EvaluateEnvironment skips. Line numbers start at 0, and an entry's alone flag says that no other
// assignment or comment shares its lines.
std::vector<EnvironmentEntry> ParseEnvironmentText(std::string_view text) {
  // The generator's own reading, state for state, so that what this
  // reader takes is what the session gets.
  enum State { kPreKey, kKey, kPreValue, kValue, kValueEscape, kSingle, kDouble, kDoubleEscape, kComment, kCommentEscape };
  State state = kPreKey;
  std::vector<EnvironmentEntry> entries;
  std::string key;
  std::optional<std::string> value;
  size_t key_blank = std::string::npos;    // where the key's last blanks start
  size_t value_blank = std::string::npos;  // where the bare value's last blanks start
  size_t line = 0;
  size_t key_line = 0;
  bool key_alone = true;       // nothing but blanks before the key on its line
  size_t line_start = 0;       // where the current '\n'-line starts
  std::vector<std::pair<size_t, size_t>> comments;  // lines a comment spans
  size_t comment_line = 0;

  // Closes the current entry; `at` is the index of the character that ended it, or the text's
  // size. Only a bare value is chopped: in A="x " the blank was quoted and has to stay. The line
  // counter moves after the switch, so last_line is still the line the entry ends on.
  auto push = [&](size_t at, bool chop) {
    if (chop && value && value_blank != std::string::npos) value->resize(value_blank);
    if (key_blank != std::string::npos) key.resize(key_blank);
    EnvironmentEntry entry;
    entry.name = key;
    entry.text = value;
    entry.first_line = key_line;
    entry.last_line = line;
    // Ended by a lone CR, it shares its line with what follows.
    const bool ends_line = at >= text.size() || text[at] == '\n' ||
                           (text[at] == '\r' && (at + 1 >= text.size() || text[at + 1] == '\n'));
    entry.alone = key_alone && ends_line;
    entries.push_back(std::move(entry));
    key.clear();
    value.reset();
    key_blank = std::string::npos;
  };
  auto add = [&](char c) {
    if (!value) value.emplace();
    value->push_back(c);
  };

  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (state) {
      case kPreKey:
        if (c == '#' || c == ';') {
          state = kComment;
          comment_line = line;
        } else if (!IsBlank(c)) {
          state = kKey;
          key_blank = std::string::npos;
          key.assign(1, c);
          key_line = line;
          key_alone = true;
          // line_start moves only at '\n', so after a lone CR the earlier text still counts as the
          // same line. In "A=1\rB=2\n" neither entry is alone: A does not end its line and B does
          // not start it.
          for (size_t k = line_start; k < i; ++k)
            if (text[k] != ' ' && text[k] != '\t' && text[k] != '\n') key_alone = false;
        }
        break;
      case kKey:
        if (IsNewline(c)) {
          state = kPreKey;
          // A line without "=" is no assignment and is dropped without an entry.
          key.clear();
        } else if (c == '=') {
          state = kPreValue;
          value_blank = std::string::npos;
        } else {
          // Blanks go into the key for now, since only the next character tells whether they are
          // inside it or trailing. For "FOO  =" key_blank is 3, and push cuts the key back to
          // "FOO".
          if (c != ' ' && c != '\t') key_blank = std::string::npos;
          else if (key_blank == std::string::npos) key_blank = key.size();
          key.push_back(c);
        }
        break;
      case kPreValue:
        if (IsNewline(c)) {
          state = kPreKey;
          push(i, false);
        } else if (c == '\'') {
          // A closing quote leads back to kPreValue, so quoted pieces join and blanks between them
          // vanish: "a" 'b' gives ab. Once a bare character has started kValue, quotes are
          // ordinary text.
          state = kSingle;
        } else if (c == '"') {
          state = kDouble;
        } else if (c == '\\') {
          state = kValueEscape;
        } else if (!IsBlank(c)) {
          state = kValue;
          add(c);
        }
        break;
      case kValue:
        if (IsNewline(c)) {
          state = kPreKey;
          push(i, true);
        } else if (c == '\\') {
          state = kValueEscape;
          // Blanks before a backslash are no longer trailing, so a later chop must not reach them.
          value_blank = std::string::npos;
        } else {
          if (c != ' ' && c != '\t') value_blank = std::string::npos;
          else if (value_blank == std::string::npos) value_blank = value ? value->size() : 0;
          add(c);
        }
        break;
      case kValueEscape:
        state = kValue;
        if (!IsNewline(c)) add(c);  // an escaped line end joins the next line
        break;
      case kSingle:
        if (c == '\'') state = kPreValue;
        else add(c);
        break;
      case kDouble:
        if (c == '"') state = kPreValue;
        else if (c == '\\') state = kDoubleEscape;
        else add(c);
        break;
      case kDoubleEscape:
        state = kDouble;
        // Between double quotes a backslash disappears only before a quote, a backslash, a
        // backtick or a dollar sign. Before another character it is kept, so "\x" stays \x, and
        // before '\n' both are dropped, which joins the lines.
        if (std::strchr("\"\\`$", c) != nullptr) {
          add(c);
        } else if (c != '\n') {
          add('\\');
          add(c);
        }
        break;
      case kComment:
        if (c == '\\') {
          state = kCommentEscape;
        } else if (IsNewline(c)) {
          state = kPreKey;
          comments.emplace_back(comment_line, line);
        }
        break;
      case kCommentEscape:
        // A comment ending in "\" goes on over the next line.
        state = kComment;
        break;
    }
    // Only '\n' counts as a line, so a CR LF pair moves the counter once.
    if (c == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  // Text that ends inside a value still yields its entry, even with a quote left open; a key that
  // never met its "=" does not.
  switch (state) {
    case kPreValue:
    case kValue:
    case kValueEscape:
    case kSingle:
    case kDouble:
    case kDoubleEscape:
      push(text.size(), state == kValue);
      break;
    case kComment:
    case kCommentEscape:
      comments.emplace_back(comment_line, line);
      break;
    default:
      break;
  }
  // A comment sharing a line with an assignment (after a lone CR) makes
  // that assignment share its line.
  for (EnvironmentEntry& entry : entries) {
    for (const auto& [first, last] : comments)
      if (first <= entry.last_line && last >= entry.first_line) entry.alone = false;
  }
  // Entries are in text order, so comparing neighbours is enough to find two that touch the same
  // line.
  for (size_t i = 1; i < entries.size(); ++i) {
    if (entries[i].first_line <= entries[i - 1].last_line) {
      entries[i].alone = false;
      entries[i - 1].alone = false;
    }
  }
  return entries;
}

// Scans once, with `word` marking the start of what has not been copied yet; while a reference is
// being read it points at its "$". Text that turns out to be no reference is thus copied unchanged
// later. Values found by lookup are inserted without being scanned again. ${A:-x} takes x only
// when lookup answers null, so an A that is set but empty stays empty, and ${A:+x} takes x
// whenever A is set.
std::string ExpandEnvironmentReferences(std::string_view f, const EnvironmentLookup& lookup) {
  enum State { kWord, kCurly, kVariable, kVariableRaw, kTest, kDefault, kAlternate };
  State state = kWord;
  std::string s;
  size_t word = 0;
  size_t test_value = 0;
  size_t len = 0;
  int nest = 0;
  auto look = [&](size_t from, size_t n) -> const std::string* {
    if (n == 0) return nullptr;
    return lookup(f.substr(from, n));
  };
  for (size_t i = 0; i < f.size(); ++i) {
    const char c = f[i];
    switch (state) {
      case kWord:
        if (c == '$') state = kCurly;
        break;
      case kCurly:
        if (c == '{') {
          s.append(f.substr(word, i - 1 - word));
          word = i - 1;
          state = kVariable;
          ++nest;
        } else if (c == '$') {
          s.append(f.substr(word, i - word));  // "$$": the first "$" stays
          word = i + 1;
          state = kWord;
        } else if (IsNameChar(c)) {
          s.append(f.substr(word, i - 1 - word));
          word = i - 1;
          state = kVariableRaw;
        } else {
          state = kWord;
        }
        break;
      case kVariable:
        if (c == '}') {
          if (const std::string* t = look(word + 2, i - word - 2)) s += *t;
          word = i + 1;
          state = kWord;
          --nest;
        } else if (c == ':') {
          len = i - word - 2;
          state = kTest;
        }
        break;
      case kTest:
        if (c == '-') {
          state = kDefault;
        } else if (c == '+') {
          state = kAlternate;
        } else {
          // Another character after the colon makes this no reference; `word` still points at its
          // "$", so "${A:x}" comes out as written.
          state = kWord;
          break;
        }
        test_value = i + 1;
        break;
      case kDefault:
      case kAlternate: {
        // Braces are counted so that the reference closes at its own brace. In "${A:-${B}}" nest
        // goes 1, 2, 1, 0, and the text handed to the recursive call is "${B}".
        if (c == '{') {
          ++nest;
          break;
        }
        if (c != '}') break;
        --nest;
        if (nest != 0) break;
        const std::string* t = look(word + 2, len);
        std::string v;
        if ((t != nullptr && state == kAlternate) || (t == nullptr && state == kDefault)) {
          v = ExpandEnvironmentReferences(f.substr(test_value, i - test_value), lookup);
          t = &v;
        }
        if (t != nullptr) s += *t;
        word = i + 1;
        state = kWord;
        break;
      }
      case kVariableRaw:
        if (!IsNameChar(c)) {
          if (const std::string* t = look(word + 1, i - word - 1)) s += *t;
          word = i;
          state = kWord;
          // Without the step back, the second "$" of "$A$B" would be swallowed and B never looked
          // up.
          --i;  // the character is read again as text
        }
        break;
    }
  }
  // A bare name may run to the end of the text, where no further character closes it. Other
  // unfinished forms, such as "${A" or a last "$", are copied as they stand.
  if (state == kVariableRaw) {
    if (const std::string* t = look(word + 1, f.size() - word - 1)) s += *t;
    return s;
  }
  s.append(f.substr(word));
  return s;
}

// The order is the precedence: EnvironmentFiles keeps the first file it meets under a name, so the
// user's folder has to come first.
std::vector<std::string> EnvironmentFolders() {
  std::vector<std::string> folders;
  const std::string user = UserEnvironmentFilePath();
  if (!user.empty()) folders.push_back(user.substr(0, user.find_last_of('/')));
  folders.push_back(MachineEnvironmentDir());
  for (const char* dir : {"/run/environment.d", "/usr/local/lib/environment.d", "/usr/lib/environment.d"})
    folders.emplace_back(dir);
  return folders;
}

namespace {
thread_local ListingCutWatch* g_innermost_watch = nullptr;
}  // namespace

// The watches of a thread form a stack linked through outer_, so they must be destroyed on the
// thread that made them, in reverse order of creation.
ListingCutWatch::ListingCutWatch() : outer_(g_innermost_watch) { g_innermost_watch = this; }
ListingCutWatch::~ListingCutWatch() { g_innermost_watch = outer_; }
// Reaches the enclosing watches as well as the innermost one; each keeps the first error it was
// told.
void ListingCutWatch::Note(int error) {
  for (ListingCutWatch* watch = g_innermost_watch; watch != nullptr; watch = watch->outer_)
    if (watch->cut_ == 0) watch->cut_ = error;
}

std::vector<std::string> EnvironmentFiles(int* error) {
  if (error != nullptr) *error = 0;
  std::map<std::string, std::string> by_name;  // a folder earlier on the path hides the same name further on
  for (const std::string& folder : EnvironmentFolders()) {
    DIR* d = ::opendir(folder.c_str());
    if (d == nullptr) continue;
    for (;;) {
      // readdir answers the end and a failed read alike but for errno.
      errno = 0;
      dirent* e = ::readdir(d);
      if (e == nullptr) {
        if (errno != 0) {
          if (error != nullptr && *error == 0) *error = errno;
          ListingCutWatch::Note(errno);
        }
        break;
      }
      const std::string name = e->d_name;
      if (name.empty() || name[0] == '.') continue;
      if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".conf") != 0) continue;
      // Some file systems do not report an entry's type, so an unknown one is let through rather
      // than lost.
      if (e->d_type != DT_REG && e->d_type != DT_LNK && e->d_type != DT_UNKNOWN) continue;
      // emplace leaves an existing name alone, which is what makes the earlier folder win. The map
      // also orders the result by file name, whatever folder a file is in.
      by_name.emplace(name, folder + "/" + name);
    }
    ::closedir(d);
  }
  std::vector<std::string> files;
  for (const auto& [name, path] : by_name) files.push_back(path);
  return files;
}

// The position in reading order, or files.size() for a file that is not in the list.
size_t EnvironmentInForce::Place(const std::string& file) const {
  return static_cast<size_t>(std::find(files.begin(), files.end(), file) - files.begin());
}

namespace {

// Makes room for a replacement file that is not on disk yet. A file of the same name in another
// folder is taken out, as only one file per name is read, and the list is sorted again so that the
// new file is read at its place by name.
std::vector<std::string> FilesWith(std::vector<std::string> files, const EnvironmentFileText& replace) {
  if (!replace || std::find(files.begin(), files.end(), replace->first) != files.end()) return files;
  const std::string name = Basename(replace->first);
  files.erase(std::remove_if(files.begin(), files.end(), [&](const std::string& f) { return Basename(f) == name; }),
              files.end());
  files.push_back(replace->first);
  std::stable_sort(files.begin(), files.end(),
                   [](const std::string& a, const std::string& b) { return Basename(a) < Basename(b); });
  return files;
}

bool TextOf(const std::string& file, const EnvironmentFileText& replace, std::string* text) {
  if (replace && replace->first == file) {
    *text = replace->second;
    return true;
  }
  return ReadWholeFile(file, kEnvironmentFileLimit, text) == 0;
}

// What the session receives for a value: the generator prints a control
// character as a C escape ("\t", "\001", "\177") and the manager, reading
// that output, keeps the escape as text.
std::string AsTheSessionGetsIt(std::string value) {
  // The cast matters where char is signed: bytes of 0x80 and up would be negative there and count
  // as control characters, which would break up UTF-8 text.
  const auto control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; };
  if (std::none_of(value.begin(), value.end(), control)) return value;
  std::string out;
  for (const char c : value) {
    if (!control(c)) {
      out.push_back(c);
      continue;
    }
    static constexpr char kNamed[] = {'\a', 'a', '\b', 'b', '\f', 'f', '\n', 'n', '\r', 'r', '\t', 't', '\v', 'v'};
    out.push_back('\\');
    const char* named = nullptr;
    for (size_t i = 0; i < sizeof(kNamed); i += 2) {
      if (kNamed[i] == c) named = &kNamed[i + 1];
    }
    if (named != nullptr) {
      out.push_back(*named);
    } else {
      const auto byte = static_cast<unsigned char>(c);
      // Three octal digits, from the top bits down: 0x7f is 127, giving 1, 7 and 7.
      out.push_back(static_cast<char>('0' + (byte >> 6)));
      out.push_back(static_cast<char>('0' + ((byte >> 3) & 7)));
      out.push_back(static_cast<char>('0' + (byte & 7)));
    }
  }
  return out;
}

}  // namespace

// Files are read in order and a later assignment replaces an earlier one, but its references see
// the value so far. With PATH=/bin in the base, PATH=$PATH:/a in one file and PATH=$PATH:/b in the
// next give /bin:/a:/b. `values` holds only names the files assign, and `source` the last file to
// do so. `watched` receives what the file `watch` itself assigned, even if a later file overrides
// it.
EnvironmentInForce EvaluateEnvironment(const std::map<std::string, std::string>& base,
                                       const std::vector<std::string>& files_in, const EnvironmentFileText& replace,
                                       const std::string& watch, std::map<std::string, std::string>* watched) {
  EnvironmentInForce out;
  out.files = FilesWith(files_in, replace);
  const EnvironmentLookup lookup = [&](std::string_view name) -> const std::string* {
    const auto set = out.values.find(std::string(name));
    if (set != out.values.end()) return &set->second;
    const auto had = base.find(std::string(name));
    return had != base.end() ? &had->second : nullptr;
  };
  for (const std::string& file : out.files) {
    std::string text;
    if (!TextOf(file, replace, &text)) continue;  // the generator says it and goes on
    // A NUL byte anywhere makes the generator drop the whole file: nothing
    // of it is in force, whatever its other lines say.
    if (text.find('\0') != std::string::npos) continue;
    for (const EnvironmentEntry& entry : ParseEnvironmentText(text)) {
      if (!entry.text || !IsEnvironmentName(entry.name)) continue;  // "invalid syntax", "invalid variable name"
      std::string value = ExpandEnvironmentReferences(*entry.text, lookup);
      // A value that is no UTF-8 ends the file's reading there.
      if (!ValidUtf8(value)) break;
      out.source[entry.name] = file;
      if (watched != nullptr && file == watch) (*watched)[entry.name] = value;
      out.values[entry.name] = std::move(value);
    }
  }
  // References above expand to the values as written; what is in force is
  // what the session gets.
  for (auto& [name, value] : out.values) value = AsTheSessionGetsIt(std::move(value));
  if (watched != nullptr) {
    for (auto& [name, value] : *watched) value = AsTheSessionGetsIt(std::move(value));
  }
  return out;
}

std::map<std::string, std::string> ManagerEnvironment(const std::vector<std::string>& files_in,
                                                      const EnvironmentFileText& replace) {
  // Names the files assign are left out of the base, because this process may already carry their
  // results: with PATH=$PATH:/a, starting from a PATH that has /a would add it twice.
  std::set<std::string> assigned;
  for (const std::string& file : FilesWith(files_in, replace)) {
    std::string text;
    if (!TextOf(file, replace, &text)) continue;
    for (const EnvironmentEntry& entry : ParseEnvironmentText(text))
      if (entry.text && IsEnvironmentName(entry.name)) assigned.insert(entry.name);
  }
  std::map<std::string, std::string> base;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq == nullptr) continue;
    std::string name(*e, static_cast<size_t>(eq - *e));
    if (assigned.count(name) == 0) base.emplace(std::move(name), std::string(eq + 1));
  }
  return base;
}

// A plain NAME= parses to an entry without text and sets nothing. This reference does count as
// text, and it expands to nothing whether or not the name is set, so the variable ends up set and
// empty.
std::string EmptyValueText(const std::string& name) { return "${" + name + ":+}"; }

bool IsUtf8(std::string_view text) { return ValidUtf8(text); }

}  // namespace vq::platform
