// SPDX-License-Identifier: Apache-2.0
// cson_output.cpp - JSON writer and the growable output buffer.
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "json/cson.h"

#include "files/atomic_file.h"
#include "core/lib_log.h"

namespace {

// Writes a value tree as JSON text and manages the growable byte buffer that can receive it.
// cson_output sets up a Writer, then OutputValue recurses through OutputArray and OutputObject,
// with all text going to the sink callback by way of Put. The first nonzero code stops the walk
// and is returned, but text already sent stays with the sink, so a failed call can leave partial
// output. The buffer, FILE and file name variants differ in their sink and in what they do after
// success. The Writer refers to the options without owning them, so they must outlive it.
struct Writer {
  cson_data_dest_f sink;
  void* state;
  const cson_output_opt& opt;
};

// The sink takes an unsigned int length, so long text goes out in pieces of at most 1 GiB: 2.5 GiB
// takes three calls. Empty text never reaches the sink.
int Put(Writer& w, const char* data, size_t len) {
  while (len > 0) {
    const unsigned int chunk = len > 0x40000000u ? 0x40000000u : static_cast<unsigned int>(len);
    const int rc = w.sink(w.state, data, chunk);
    if (rc != 0) return rc;
    data += chunk;
    len -= chunk;
  }
  return 0;
}

int Put(Writer& w, const std::string& s) { return Put(w, s.data(), s.size()); }

// Starts a new line, then indents. At level 2 an indentation of 4 gives eight spaces and an
// indentation of 1 gives two tabs; 0 writes nothing, not even the newline.
int PutIndent(Writer& w, unsigned int level) {
  if (w.opt.indentation == 0) return 0;
  std::string s("\n");
  const char fill = w.opt.indentation == 1 ? '\t' : ' ';
  s.append(static_cast<size_t>(level) * w.opt.indentation, fill);
  return Put(w, s);
}

// "%f" (six decimals), then trailing zeros go while the character before
// them is not '.'. to_chars writes '.' whatever the process locale says, and
// the text is sized to the value, so no magnitude overflows it.
int FormatDouble(double d, std::string* out) {
  if (!std::isfinite(d)) return cson_rc.RangeError;  // JSON has no spelling for them
  // The largest finite double takes 309 digits, a point and six decimals, 317 characters with a
  // sign, so the text grows at most from 128 to 256 to 512.
  out->assign(128, '\0');
  for (;;) {
    const auto res = std::to_chars(out->data(), out->data() + out->size(), d, std::chars_format::fixed, 6);
    if (res.ec == std::errc()) {
      out->resize(static_cast<size_t>(res.ptr - out->data()));
      break;
    }
    if (out->size() > 4096) return cson_rc.InternalError;
    out->assign(out->size() * 2, '\0');
  }
  const size_t dot = out->find('.');
  if (dot != std::string::npos) {
    // One decimal is always kept: "2.500000" becomes "2.5" and "3.000000" becomes "3.0", so the
    // number still reads as a double. Values are rounded to six decimals first, so 0.0000001 is
    // written as "0.0".
    size_t end = out->size();
    while (end > dot + 2 && (*out)[end - 1] == '0') --end;
    out->resize(end);
  }
  return cson_rc.OK;
}

void AppendUnicodeEscape(std::string* s, uint32_t unit) {
  // Holds a backslash, 'u', four hex digits and the NUL, 7 bytes in all, so unit must not exceed
  // 0xFFFF; larger characters are split by the caller.
  char buf[8];
  std::snprintf(buf, sizeof(buf), "\\u%04x", static_cast<unsigned int>(unit));
  s->append(buf);
}

// Decodes one UTF-8 character. Malformed bytes give U+FFFD and consume one
// byte; well-formed surrogates and U+FFFE/U+FFFF give U+FFFD too.
size_t DecodeUtf8(const unsigned char* p, size_t left, uint32_t* cp) {
  // The caller must supply at least one byte; left is checked only for the bytes after it.
  const unsigned char b0 = p[0];
  size_t need = 0;
  uint32_t c = 0;
  uint32_t min = 0;
  // 0xC0 and 0xC1 are left out because they could only begin an overlong form, and bytes above
  // 0xF4 because they would pass U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    c = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    c = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    c = b0 & 0x07;
    min = 0x10000;
  } else {
    *cp = 0xFFFD;
    return 1;
  }
  if (left < need + 1) {
    *cp = 0xFFFD;
    return 1;
  }
  for (size_t i = 1; i <= need; ++i) {
    if ((p[i] & 0xC0) != 0x80) {
      *cp = 0xFFFD;
      return 1;
    }
    // Each following byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    c = (c << 6) | (p[i] & 0x3F);
  }
  // min rejects overlong forms, such as E0 80 80, which decodes to 0 where three bytes need at
  // least 0x800. F4 90 80 80 gives 0x110000 and fails the upper limit.
  if (c < min || c > 0x10FFFF) {
    *cp = 0xFFFD;
    return 1;
  }
  // These sequences are consumed whole, so ED A0 80 (U+D800) yields one replacement character, not
  // three.
  if ((c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF) c = 0xFFFD;
  *cp = c;
  return need + 1;
}

// Builds the quoted text in memory and sends it with a single Put. Everything outside ASCII is
// escaped, so the output is plain ASCII and malformed input cannot make it invalid UTF-8.
int OutputString(Writer& w, const char* str, unsigned int len) {
  std::string s;
  s.reserve(static_cast<size_t>(len) + 2);
  s.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(str);
  size_t i = 0;
  // The text ends at its first NUL byte.
  while (i < len && p[i] != 0) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      switch (c) {
        case '\b': s += "\\b"; break;
        case '\t': s += "\\t"; break;
        case '\n': s += "\\n"; break;
        case '\f': s += "\\f"; break;
        case '\r': s += "\\r"; break;
        case '"': s += "\\\""; break;
        case '\\': s += "\\\\"; break;
        case '/':
          s += w.opt.escapeForwardSlashes ? "\\/" : "/";
          break;
        default:
          // A raw control byte would make the text unreadable to any JSON reader.
          if (c < 0x20) {
            AppendUnicodeEscape(&s, c);
          } else {
            s.push_back(static_cast<char>(c));
          }
          break;
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    i += DecodeUtf8(p + i, len - i, &cp);
    if (cp > 0xFFFF) {
      // JSON escapes hold 16 bits, so larger characters become a surrogate pair: U+1F600 leaves
      // 0xF600, whose upper bits give d83d and lower ten bits de00.
      const uint32_t v = cp - 0x10000;
      AppendUnicodeEscape(&s, 0xD800 + (v >> 10));
      AppendUnicodeEscape(&s, 0xDC00 + (v & 0x3FF));
    } else {
      AppendUnicodeEscape(&s, cp);
    }
  }
  s.push_back('"');
  return Put(w, s);
}

int OutputValue(Writer& w, const cson_value* v, unsigned int level);

int OutputArray(Writer& w, const cson_array* ar, unsigned int level) {
  // Also bounds the recursion. The outermost container is level 0, so a maxDepth of 25 allows 26
  // nested containers; scalars are not checked.
  if (level > w.opt.maxDepth) return cson_rc.RangeError;
  const unsigned int count = ar->list.count;
  if (count == 0) return Put(w, "[]", 2);
  int rc = Put(w, "[", 1);
  // A single member stays on the line of its brackets unless indentSingleMemberValues is set.
  const bool indent = w.opt.indentation != 0 && (count > 1 || w.opt.indentSingleMemberValues);
  if (rc == 0 && indent) rc = PutIndent(w, level + 1);
  for (unsigned int i = 0; rc == 0 && i < count; ++i) {
    if (i > 0) {
      rc = Put(w, ",", 1);
      if (rc == 0 && indent) rc = PutIndent(w, level + 1);
      if (rc != 0) break;
    }
    const cson_value* m = ar->list.list[i];
    // An empty slot is written as null so that later elements keep their positions.
    rc = m == nullptr ? Put(w, "null", 4) : OutputValue(w, m, level + 1);
  }
  if (rc == 0 && indent) rc = PutIndent(w, level);
  if (rc == 0) rc = Put(w, "]", 1);
  return rc;
}

int OutputObject(Writer& w, const cson_object* obj, unsigned int level) {
  if (level > w.opt.maxDepth) return cson_rc.RangeError;
  // Slots without a key are not written, so the members that will appear are counted first; that
  // count, not kvp.count, decides between "{}" and indented output.
  unsigned int count = 0;
  for (unsigned int i = 0; i < obj->kvp.count; ++i) {
    const cson_kvp* kvp = obj->kvp.list[i];
    if (kvp != nullptr && kvp->key != nullptr) ++count;
  }
  if (count == 0) return Put(w, "{}", 2);
  int rc = Put(w, "{", 1);
  const bool indent = w.opt.indentation != 0 && (count > 1 || w.opt.indentSingleMemberValues);
  if (rc == 0 && indent) rc = PutIndent(w, level + 1);
  // The index cannot tell when a comma is due, since skipped slots may come before the first
  // written member.
  bool first = true;
  for (unsigned int i = 0; rc == 0 && i < obj->kvp.count; ++i) {
    const cson_kvp* kvp = obj->kvp.list[i];
    if (kvp == nullptr || kvp->key == nullptr) continue;
    if (!first) {
      rc = Put(w, ",", 1);
      if (rc == 0 && indent) rc = PutIndent(w, level + 1);
      if (rc != 0) break;
    }
    first = false;
    const cson_string* key = cson_value_get_string(kvp->key);
    rc = OutputString(w, cson_string_cstr(key), cson_string_length_bytes(key));
    if (rc == 0) rc = w.opt.addSpaceAfterColon ? Put(w, ": ", 2) : Put(w, ":", 1);
    if (rc == 0) rc = kvp->value == nullptr ? Put(w, "null", 4) : OutputValue(w, kvp->value, level + 1);
  }
  if (rc == 0 && indent) rc = PutIndent(w, level);
  if (rc == 0) rc = Put(w, "}", 1);
  return rc;
}

int OutputValue(Writer& w, const cson_value* v, unsigned int level) {
  switch (cson_value_type_id(v)) {
    case CSON_TYPE_UNDEF:
    case CSON_TYPE_NULL:
      return Put(w, "null", 4);
    case CSON_TYPE_BOOL:
      return cson_value_get_bool(v) ? Put(w, "true", 4) : Put(w, "false", 5);
    case CSON_TYPE_INTEGER: {
      // The longest 64-bit value, -9223372036854775808, takes 20 characters.
      char buf[32];
      const int n = std::snprintf(buf, sizeof(buf), "%" PRId64, static_cast<int64_t>(cson_value_get_integer(v)));
      return Put(w, buf, static_cast<size_t>(n));
    }
    case CSON_TYPE_DOUBLE: {
      std::string text;
      const int rc = FormatDouble(cson_value_get_double(v), &text);
      return rc != 0 ? rc : Put(w, text);
    }
    case CSON_TYPE_STRING: {
      const cson_string* s = cson_value_get_string(v);
      if (cson_string_length_bytes(s) == 0) return Put(w, "\"\"", 2);
      return OutputString(w, cson_string_cstr(s), cson_string_length_bytes(s));
    }
    case CSON_TYPE_ARRAY:
      return OutputArray(w, cson_value_get_array(v), level);
    case CSON_TYPE_OBJECT:
      return OutputObject(w, cson_value_get_object(v), level);
  }
  // Reached only if the type id is none of the enumerators.
  return cson_rc.InternalError;
}

// Appends at buf->used, so earlier content is kept.
int BufferSink(void* state, const void* src, unsigned int n) {
  auto* buf = static_cast<cson_buffer*>(state);
  if (buf == nullptr || (src == nullptr && n > 0)) return cson_rc.ArgError;
  if (n == 0) return 0;
  const size_t needed = buf->used + n;
  // A sum smaller than one of its terms means size_t wrapped around.
  if (needed < buf->used) return cson_rc.RangeError;
  if (needed > buf->capacity) {
    // Asking for twice the need keeps reallocations rare: with 100 bytes used, a capacity of 128
    // and 50 more to write, 150 are needed and 300 reserved.
    const int rc = cson_buffer_reserve(buf, needed * 2);
    if (rc != 0) return rc;
  }
  std::memcpy(buf->mem + buf->used, src, n);
  buf->used = needed;
  return 0;
}

}  // namespace

int cson_output(const cson_value* src, cson_data_dest_f dest, void* dest_state, const cson_output_opt* opt) {
  if (src == nullptr || dest == nullptr) return cson_rc.ArgError;
  const cson_output_opt options = opt != nullptr ? *opt : cson_output_opt_empty;
  Writer w{dest, dest_state, options};
  // Building strings may throw; callers of this C-style interface get a result code instead.
  try {
    int rc = OutputValue(w, src, 0);
    if (rc == 0 && options.addNewline) rc = Put(w, "\n", 1);
    return rc;
  } catch (const std::bad_alloc&) {
    return cson_rc.AllocError;
  }
}

int cson_output_buffer(const cson_value* v, cson_buffer* buf, const cson_output_opt* opt) {
  if (v == nullptr || buf == nullptr) return cson_rc.ArgError;
  int rc = cson_output(v, BufferSink, buf, opt);
  // The terminating NUL needs one byte beyond the text. It is not counted in used, so a further
  // call overwrites it and continues the text.
  if (rc == 0 && buf->capacity < buf->used + 1) rc = cson_buffer_reserve(buf, buf->used + 1);
  if (rc == 0) buf->mem[buf->used] = 0;
  return rc;
}

int cson_data_dest_FILE(void* state, const void* src, unsigned int n) {
  auto* f = static_cast<FILE*>(state);
  if (f == nullptr) return cson_rc.ArgError;
  if (n == 0) return 0;
  return std::fwrite(src, 1, n, f) == n ? 0 : cson_rc.IOError;
}

int cson_output_FILE(const cson_value* src, FILE* dest, const cson_output_opt* opt) {
  if (src == nullptr || dest == nullptr) return cson_rc.ArgError;
  cson_output_opt options = cson_output_opt_empty;
  if (opt != nullptr) {
    options = *opt;
  } else {
    options.maxDepth = 25;
    // Without options, output to a FILE ends with a newline, unlike cson_output, whose defaults
    // add none.
    options.addNewline = 1;
  }
  const int rc = cson_output(src, cson_data_dest_FILE, dest, &options);
  if (rc == 0) std::fflush(dest);
  return rc;
}

int cson_output_filename(const cson_value* src, const char* dest, const cson_output_opt* opt) {
  if (src == nullptr || dest == nullptr) return cson_rc.ArgError;
  vq::platform::AtomicFileWriter writer;
  // The mode gives read and write access to the owner alone.
  if (writer.Open(dest, 0600) != 0) return cson_rc.IOError;
  FILE* f = writer.Stream();
  if (f == nullptr) return cson_rc.IOError;
  int rc = cson_output_FILE(src, f, opt);
  // Commit is reached only once the whole tree has been written, so partial output is never
  // committed.
  if (rc == 0 && writer.Commit() != 0) rc = cson_rc.IOError;
  // The file is in place and the call succeeded; that it may be missing
  // after a crash is the log's to hear, as for any other file the library
  // writes.
  if (rc == 0 && writer.folder_sync_error() != 0) {
    VQ_LOG_FN(Logger::kError, __func__, nullptr, Logger::kMid, 0, false,
              "File written, but its folder could not be synced.", "path='%s' cause='%s'", dest,
              writer.FolderSyncCause().c_str());
  }
  return rc;
}

// Grows or frees, never shrinks: 0 releases the memory and resets all fields, and a size within
// the capacity changes nothing. Growing leaves used alone.
int cson_buffer_reserve(cson_buffer* buf, size_t n) {
  if (buf == nullptr) return cson_rc.ArgError;
  if (n == 0) {
    std::free(buf->mem);
    *buf = cson_buffer_empty;
    return cson_rc.OK;
  }
  if (n <= buf->capacity) return cson_rc.OK;
  // The result goes to a separate variable because a failed realloc leaves the old block valid;
  // buf then still owns it unchanged.
  void* mem = std::realloc(buf->mem, n);
  if (mem == nullptr) return cson_rc.AllocError;
  buf->mem = static_cast<unsigned char*>(mem);
  // realloc leaves the added bytes undefined, so only that tail is zeroed.
  std::memset(buf->mem + buf->capacity, 0, n - buf->capacity);
  buf->capacity = n;
  ++buf->timesExpanded;
  return cson_rc.OK;
}

// Overwrites the full capacity, not just the used part, and leaves used as it is.
size_t cson_buffer_fill(cson_buffer* buf, char c) {
  if (buf == nullptr || buf->mem == nullptr || buf->capacity == 0) return 0;
  std::memset(buf->mem, c, buf->capacity);
  return buf->capacity;
}

int cson_buffer_fill_from(cson_buffer* dest, cson_data_source_f src, void* state) {
  if (dest == nullptr || src == nullptr) return cson_rc.ArgError;
  constexpr unsigned int kChunk = 4096;
  // Data is collected in a local buffer, so after an error dest still has its old content.
  cson_buffer b = cson_buffer_empty;
  for (;;) {
    // The extra byte leaves room for the NUL even when the last chunk is full.
    int rc = cson_buffer_reserve(&b, b.used + kChunk + 1);
    if (rc != 0) {
      cson_buffer_reserve(&b, 0);
      return rc;
    }
    unsigned int n = kChunk;
    rc = src(state, b.mem + b.used, &n);
    if (rc != 0) {
      cson_buffer_reserve(&b, 0);
      return rc;
    }
    // Keeps used within the reserved space if a source reports more than it was asked for.
    if (n > kChunk) n = kChunk;
    b.used += n;
    // A short chunk ends the input. Exactly 8192 bytes therefore take a third call, which reads 0.
    if (n < kChunk) break;
  }
  b.mem[b.used] = 0;
  // The old memory of dest is released before the struct copy hands it the new block. cson_buffer
  // has no destructor, so b leaving scope frees nothing.
  cson_buffer_reserve(dest, 0);
  *dest = b;
  return cson_rc.OK;
}
