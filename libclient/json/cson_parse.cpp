// SPDX-License-Identifier: Apache-2.0
// cson_parse.cpp - builds a cson value tree from the push parser's callbacks.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "json/cson.h"
#include "json/cson_detail.h"
#include "json/json_parser.h"
#include "files/file_reader.h"

namespace {

// State kept between parser callbacks. root owns the tree as it grows, while node and stack only
// point into it. If the parse fails, the destructor releases the partial tree and a key still
// waiting for its value.
struct TreeBuilder {
  cson_value* root = nullptr;
  // Null until the first container opens, so a scalar at the top level finds nowhere to go and the
  // parse fails.
  cson_value* node = nullptr;         // the container values are added to
  std::vector<cson_value*> stack;     // open containers, root first (not owned)
  cson_value* key = nullptr;          // pending member key (owned until used)
  int errNo = 0;
  // Counts keys as they are read, repeated ones included. totalValueCount covers containers as
  // well as scalars: {"a":[1]} has one key and three values.
  unsigned int totalKeyCount = 0;
  unsigned int totalValueCount = 0;

  ~TreeBuilder() {
    cson_value_free(key);
    cson_value_free(root);
  }

  // Ownership of v passes to the container only when OK is returned; otherwise the caller still
  // has to free it. A pending key demands an object and no key demands an array. Any other pairing
  // keeps the initial InternalError.
  int AddValue(cson_value* v) {
    int rc = cson_rc.InternalError;
    if (key != nullptr) {
      if (cson_value_is_object(node)) {
        rc = cson_detail::AppendMember(cson_value_get_object(node), key, v);
        if (rc == cson_rc.OK) key = nullptr;  // the member holds it now
      }
    } else if (cson_value_is_array(node)) {
      rc = cson_array_append(cson_value_get_array(node), v);
    }
    if (rc == cson_rc.OK) ++totalValueCount;
    return rc;
  }
};

// A null return means *rc has been set; on success *rc is left alone. Used for both keys and
// string values.
cson_value* NewStringValue(const JSON_value* value, int* rc) {
  if (value == nullptr) {
    *rc = cson_rc.InternalError;
    return nullptr;
  }
  // The constructor takes an unsigned int, so a longer string would be cut by the cast.
  if (value->vu.str.length > UINT_MAX) {
    *rc = cson_rc.RangeError;
    return nullptr;
  }
  cson_value* v = cson_value_new_string(value->vu.str.value, static_cast<unsigned int>(value->vu.str.length));
  if (v == nullptr) *rc = cson_rc.AllocError;
  return v;
}

// The parser only understands 1 for continue and 0 for stop, so the actual reason is kept in
// errNo, where Parse::Byte picks it up.
int BuilderCallback(void* ctx, int type, const JSON_value* value) {
  auto* p = static_cast<TreeBuilder*>(ctx);
  if (p->errNo != 0) return 0;
  int rc = cson_rc.OK;
  // Growing the stack can throw, and an exception must not travel through the parser that made
  // this call, so it is turned into an error code.
  try {
    switch (type) {
      case JSON_T_ARRAY_BEGIN:
      case JSON_T_OBJECT_BEGIN: {
        cson_value* c = type == JSON_T_ARRAY_BEGIN ? cson_value_new_array() : cson_value_new_object();
        if (c == nullptr) {
          rc = cson_rc.AllocError;
          break;
        }
        if (p->root == nullptr) {
          // root is set before the push, so if the push throws, the destructor still frees the new
          // container.
          p->root = c;
          p->node = c;
          p->stack.push_back(c);
          ++p->totalValueCount;
          break;
        }
        rc = p->AddValue(c);
        if (rc != cson_rc.OK) {
          cson_value_free(c);
          break;
        }
        p->stack.push_back(c);  // c now belongs to its parent
        p->node = c;
        break;
      }
      case JSON_T_ARRAY_END:
      case JSON_T_OBJECT_END:
        if (p->stack.empty()) {
          rc = cson_rc.RangeError;
          break;
        }
        p->stack.pop_back();
        // Values after a closed container go to its parent: in [[1],2] the inner end makes the
        // outer array current again before 2 arrives. Once the root closes, node stays on it.
        p->node = p->stack.empty() ? p->root : p->stack.back();
        break;
      case JSON_T_KEY: {
        cson_value* k = NewStringValue(value, &rc);
        if (k == nullptr) break;
        // Releases a key that never got its value before the pointer is replaced.
        cson_value_free(p->key);
        p->key = k;
        ++p->totalKeyCount;
        break;
      }
      case JSON_T_INTEGER:
      case JSON_T_FLOAT:
      case JSON_T_NULL:
      case JSON_T_TRUE:
      case JSON_T_FALSE:
      case JSON_T_STRING: {
        cson_value* v = nullptr;
        switch (type) {
          case JSON_T_INTEGER:
            v = value != nullptr ? cson_value_new_integer(value->vu.integer_value) : nullptr;
            break;
          case JSON_T_FLOAT:
            v = value != nullptr ? cson_value_new_double(value->vu.float_value) : nullptr;
            break;
          case JSON_T_NULL:
            v = cson_value_null();
            break;
          case JSON_T_TRUE:
            v = cson_value_true();
            break;
          case JSON_T_FALSE:
            v = cson_value_false();
            break;
          default:
            v = NewStringValue(value, &rc);
            break;
        }
        if (v == nullptr) {
          // NewStringValue has already set a more exact code, such as RangeError; only a null
          // value without one is put down to allocation.
          if (rc == cson_rc.OK) rc = cson_rc.AllocError;
          break;
        }
        rc = p->AddValue(v);
        // The tree did not take the value, so it is still owned here.
        if (rc != cson_rc.OK) cson_value_free(v);
        break;
      }
      default:
        rc = cson_rc.InternalError;
        break;
    }
  } catch (...) {
    rc = cson_rc.AllocError;
  }
  if (rc != cson_rc.OK) {
    p->errNo = rc;
    return 0;
  }
  return 1;
}

// Relies on both sets of codes running in the same order from INVALID_CHAR to EXPECTED_COLON: the
// parser code two past the first maps to Parse_INVALID_CHAR + 2. A code inserted on one side alone
// would shift the ones after it.
int MapParserError(int err) {
  if (err >= JSON_E_INVALID_CHAR && err <= JSON_E_EXPECTED_COLON)
    return cson_rc.Parse_INVALID_CHAR + (err - JSON_E_INVALID_CHAR);
  if (err == JSON_E_OUT_OF_MEMORY) return cson_rc.AllocError;
  return cson_rc.InternalError;
}

// One parse: the push parser, the tree its callbacks build, the position.
class Parse {
 public:
  // Position counting continues from the caller's info when one is given, so it must be
  // initialised before the call. The key and value totals are replaced at the end, not added to.
  explicit Parse(const cson_parse_opt* opt, const cson_parse_info* info)
      : pos_(info != nullptr ? *info : cson_parse_info_empty) {
    const cson_parse_opt options = opt != nullptr ? *opt : cson_parse_opt_empty;
    JSON_config config;
    init_JSON_config(&config);
    config.callback = BuilderCallback;
    // The parser keeps this address for its whole life, so a Parse must not be copied; the deleted
    // copy operations ensure that.
    config.callback_ctx = &builder_;
    config.depth = options.maxDepth;
    config.allow_comments = options.allowComments;
    // Keeps floats converted by the parser, since the callback reads float_value as a number and
    // not as text.
    config.handle_floats_manually = 0;
    jc_ = new_JSON_parser(&config);
  }
  ~Parse() {
    // A destructor's body runs before the members are destroyed, so the parser is gone before the
    // builder it points to.
    if (jc_ != nullptr) delete_JSON_parser(jc_);
  }
  Parse(const Parse&) = delete;
  Parse& operator=(const Parse&) = delete;

  // To be checked before the other methods, which use jc_ without testing it.
  bool ok() const { return jc_ != nullptr; }

  // One byte; false (and rc set) when the parser stops.
  bool Byte(unsigned char ch, int* rc) {
    // A refused byte counts in length but not in col. Starting from zero, "[1,x" stops at x with
    // length 4 and col 3, the zero-based column of the bad byte.
    ++pos_.length;
    if (ch == '\n') {
      ++pos_.line;
      pos_.col = 0;
    }
    if (!JSON_parser_char(jc_, ch)) {
      // The parser's own error takes precedence. If it has none, the callback asked for the stop
      // and errNo holds the reason.
      const int err = JSON_parser_get_last_error(jc_);
      if (err != JSON_E_NONE) {
        *rc = MapParserError(err);
      } else if (builder_.errNo != 0) {
        *rc = builder_.errNo;
      } else {
        *rc = cson_rc.InternalError;
      }
      pos_.errorCode = *rc;
      return false;
    }
    if (ch != '\n') ++pos_.col;
    return true;
  }

  // The bytes of text the parser takes at once inside a string (no line
  // feed among them); 0 when it is not in one.
  size_t StringRun(const char* text, size_t len) {
    const size_t n = JSON_parser_string_run(jc_, text, len);
    pos_.length += static_cast<unsigned int>(n);
    // Without a line feed in the run, col can move by the whole length, giving the same position
    // as byte-by-byte feeding.
    pos_.col += static_cast<unsigned int>(n);
    return n;
  }

  // The end of the text: the tree to *tgt when it is one whole value.
  int Finish(int rc, cson_value** tgt, cson_parse_info* info) {
    // An earlier error is kept as it is, and the parser is asked for completeness only when all
    // input went in. Of its errors at this stage, an unclosed container alone gets its own code;
    // the rest become InternalError.
    if (rc == cson_rc.OK) {
      if (!JSON_parser_done(jc_)) {
        const int err = JSON_parser_get_last_error(jc_);
        rc = err == JSON_E_UNBALANCED_COLLECTION ? MapParserError(err) : cson_rc.InternalError;
        pos_.errorCode = rc;
      } else if (builder_.root == nullptr) {
        rc = cson_rc.UnknownError;
        pos_.errorCode = rc;
      }
    }
    // Position and totals are reported after a failure too, so the caller can see how far the
    // parse got.
    pos_.totalKeyCount = builder_.totalKeyCount;
    pos_.totalValueCount = builder_.totalValueCount;
    if (info != nullptr) *info = pos_;
    // On failure *tgt is left untouched and the builder's destructor frees the partial tree. On
    // success root is cleared so that the same destructor does not free what the caller now owns.
    if (rc == cson_rc.OK) {
      *tgt = builder_.root;  // the caller owns it now, count 0
      builder_.root = nullptr;
    }
    return rc;
  }

 private:
  TreeBuilder builder_;
  cson_parse_info pos_;
  JSON_parser jc_ = nullptr;
};

}  // namespace

int cson_parse(cson_value** tgt, cson_data_source_f src, void* state, const cson_parse_opt* opt,
               cson_parse_info* info) {
  if (tgt == nullptr || src == nullptr) return cson_rc.ArgError;
  Parse parse(opt, info);
  if (!parse.ok()) {
    if (info != nullptr) info->errorCode = cson_rc.AllocError;
    return cson_rc.AllocError;
  }
  int rc = cson_rc.OK;
  for (;;) {
    unsigned char ch = 0;
    // Reset in each round because the source overwrites it with the count delivered. A count of 0
    // with OK ends the input, and a source error is passed on unchanged.
    unsigned int n = 1;
    rc = src(state, &ch, &n);
    if (rc != cson_rc.OK || n == 0) break;
    if (!parse.Byte(ch, &rc)) break;
  }
  return parse.Finish(rc, tgt, info);
}

int cson_parse_string(cson_value** tgt, const char* src, unsigned int len, const cson_parse_opt* opt,
                      cson_parse_info* info) {
  if (tgt == nullptr || src == nullptr) return cson_rc.ArgError;
  // The shortest text that can succeed is an empty container, [] or {}, which takes two bytes.
  if (len < 2 || src[0] == '\0') return cson_rc.RangeError;
  // One pass over the text: the bytes of a string go to the parser as a
  // run, the others one at a time, with no source callback per byte.
  Parse parse(opt, info);
  if (!parse.ok()) {
    if (info != nullptr) info->errorCode = cson_rc.AllocError;
    return cson_rc.AllocError;
  }
  int rc = cson_rc.OK;
  for (size_t i = 0; i < len;) {
    // A run of 0 sends one byte through Byte instead, so each round advances or stops. In ["ab"]
    // the brackets and the opening quote go singly, while ab can go as one run.
    const size_t run = parse.StringRun(src + i, len - i);
    if (run != 0) {
      i += run;
      continue;
    }
    if (!parse.Byte(static_cast<unsigned char>(src[i]), &rc)) break;
    ++i;
  }
  return parse.Finish(rc, tgt, info);
}

int cson_parse_buffer(cson_value** tgt, const cson_buffer* buf, const cson_parse_opt* opt,
                      cson_parse_info* info) {
  if (tgt == nullptr || buf == nullptr || buf->mem == nullptr) return cson_rc.ArgError;
  // used may be wider than the unsigned int length of the string parser, so a larger size is
  // refused before the cast.
  if (buf->used > UINT_MAX) return cson_rc.RangeError;
  return cson_parse_string(tgt, reinterpret_cast<const char*>(buf->mem), static_cast<unsigned int>(buf->used),
                           opt, info);
}

int cson_data_source_FILE(void* state, void* dest, unsigned int* n) {
  auto* f = static_cast<FILE*>(state);
  if (f == nullptr || dest == nullptr || n == nullptr) return cson_rc.ArgError;
  if (*n == 0) return cson_rc.RangeError;
  const size_t got = std::fread(dest, 1, *n, f);
  *n = static_cast<unsigned int>(got);
  // End of file is a success with *n at 0, which cson_parse takes as the end. A read error after
  // some bytes still returns those bytes; a later call that gets none reports it.
  if (got == 0 && !std::feof(f)) return cson_rc.IOError;
  return cson_rc.OK;
}

int cson_parse_FILE(cson_value** tgt, FILE* src, const cson_parse_opt* opt, cson_parse_info* info) {
  if (src == nullptr) return cson_rc.ArgError;
  // Reads up to the end of the file, one byte per source call, and leaves the stream open for the
  // caller. tgt is checked in cson_parse.
  return cson_parse(tgt, cson_data_source_FILE, src, opt, info);
}

// The largest JSON file read by name (the parser's lengths are 32-bit).
constexpr size_t kJsonFileLimit = size_t{64} << 20;

int cson_parse_filename(cson_value** tgt, const char* src, const cson_parse_opt* opt, cson_parse_info* info) {
  if (tgt == nullptr || src == nullptr) return cson_rc.ArgError;
  // A JSON document the parser takes in one piece; only a regular file is
  // read, so a FIFO or a device never holds the caller.
  std::string text;
  // A file above the limit gives RangeError and other read failures IOError; in both cases info is
  // not written.
  if (const int err = vq::platform::ReadWholeFile(src, kJsonFileLimit, &text); err != 0) {
    return err == EFBIG ? cson_rc.RangeError : cson_rc.IOError;
  }
  // The limit of 64 << 20, or 67108864 bytes, fits in 32 bits, so the cast loses nothing. An empty
  // file passes the read and is then refused here with RangeError for being under two bytes.
  return cson_parse_string(tgt, text.data(), static_cast<unsigned int>(text.size()), opt, info);
}
