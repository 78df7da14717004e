// SPDX-License-Identifier: Apache-2.0
// cson_parse.cpp - builds a cson value tree from the push parser's callbacks.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "json/cson.h"
#include "json/cson_detail.h"
#include "json/json_parser.h"

namespace {

struct TreeBuilder {
  cson_value* root = nullptr;
  cson_value* node = nullptr;         // the container values are added to
  std::vector<cson_value*> stack;     // open containers, root first (not owned)
  cson_value* key = nullptr;          // pending member key (owned until used)
  int errNo = 0;
  unsigned int totalKeyCount = 0;
  unsigned int totalValueCount = 0;

  ~TreeBuilder() {
    cson_value_free(key);
    cson_value_free(root);
  }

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

cson_value* NewStringValue(const JSON_value* value, int* rc) {
  if (value == nullptr) {
    *rc = cson_rc.InternalError;
    return nullptr;
  }
  if (value->vu.str.length > UINT_MAX) {
    *rc = cson_rc.RangeError;
    return nullptr;
  }
  cson_value* v = cson_value_new_string(value->vu.str.value, static_cast<unsigned int>(value->vu.str.length));
  if (v == nullptr) *rc = cson_rc.AllocError;
  return v;
}

int BuilderCallback(void* ctx, int type, const JSON_value* value) {
  auto* p = static_cast<TreeBuilder*>(ctx);
  if (p->errNo != 0) return 0;
  int rc = cson_rc.OK;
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
        p->node = p->stack.empty() ? p->root : p->stack.back();
        break;
      case JSON_T_KEY: {
        cson_value* k = NewStringValue(value, &rc);
        if (k == nullptr) break;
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
          if (rc == cson_rc.OK) rc = cson_rc.AllocError;
          break;
        }
        rc = p->AddValue(v);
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

int MapParserError(int err) {
  if (err >= JSON_E_INVALID_CHAR && err <= JSON_E_EXPECTED_COLON)
    return cson_rc.Parse_INVALID_CHAR + (err - JSON_E_INVALID_CHAR);
  if (err == JSON_E_OUT_OF_MEMORY) return cson_rc.AllocError;
  return cson_rc.InternalError;
}

struct StringSource {
  const char* pos;
  const char* end;
};

int StringSourceRead(void* state, void* dest, unsigned int* n) {
  auto* src = static_cast<StringSource*>(state);
  if (src == nullptr || dest == nullptr || n == nullptr) return cson_rc.ArgError;
  const size_t left = static_cast<size_t>(src->end - src->pos);
  const unsigned int count = left < *n ? static_cast<unsigned int>(left) : *n;
  if (count > 0) std::memcpy(dest, src->pos, count);
  src->pos += count;
  *n = count;
  return cson_rc.OK;
}

}  // namespace

int cson_parse(cson_value** tgt, cson_data_source_f src, void* state, const cson_parse_opt* opt,
               cson_parse_info* info) {
  if (tgt == nullptr || src == nullptr) return cson_rc.ArgError;
  const cson_parse_opt options = opt != nullptr ? *opt : cson_parse_opt_empty;
  cson_parse_info pos = info != nullptr ? *info : cson_parse_info_empty;

  TreeBuilder builder;
  JSON_config config;
  init_JSON_config(&config);
  config.callback = BuilderCallback;
  config.callback_ctx = &builder;
  config.depth = options.maxDepth;
  config.allow_comments = options.allowComments;
  config.handle_floats_manually = 0;
  JSON_parser jc = new_JSON_parser(&config);
  if (jc == nullptr) {
    if (info != nullptr) info->errorCode = cson_rc.AllocError;
    return cson_rc.AllocError;
  }

  int rc = cson_rc.OK;
  for (;;) {
    unsigned char ch = 0;
    unsigned int n = 1;
    rc = src(state, &ch, &n);
    if (rc != cson_rc.OK) break;
    if (n == 0) break;
    ++pos.length;
    if (ch == '\n') {
      ++pos.line;
      pos.col = 0;
    }
    if (!JSON_parser_char(jc, ch)) {
      const int err = JSON_parser_get_last_error(jc);
      if (err != JSON_E_NONE) {
        rc = MapParserError(err);
      } else if (builder.errNo != 0) {
        rc = builder.errNo;
      } else {
        rc = cson_rc.InternalError;
      }
      pos.errorCode = rc;
      break;
    }
    if (ch != '\n') ++pos.col;
  }

  if (rc == cson_rc.OK) {
    if (!JSON_parser_done(jc)) {
      const int err = JSON_parser_get_last_error(jc);
      rc = err == JSON_E_UNBALANCED_COLLECTION ? MapParserError(err) : cson_rc.InternalError;
      pos.errorCode = rc;
    } else if (builder.root == nullptr) {
      rc = cson_rc.UnknownError;
      pos.errorCode = rc;
    }
  }
  delete_JSON_parser(jc);

  pos.totalKeyCount = builder.totalKeyCount;
  pos.totalValueCount = builder.totalValueCount;
  if (info != nullptr) *info = pos;

  if (rc == cson_rc.OK) {
    *tgt = builder.root;  // the caller owns it now, count 0
    builder.root = nullptr;
  }
  return rc;
}

int cson_parse_string(cson_value** tgt, const char* src, unsigned int len, const cson_parse_opt* opt,
                      cson_parse_info* info) {
  if (tgt == nullptr || src == nullptr) return cson_rc.ArgError;
  if (len < 2 || src[0] == '\0') return cson_rc.RangeError;
  StringSource source{src, src + len};
  return cson_parse(tgt, StringSourceRead, &source, opt, info);
}

int cson_parse_buffer(cson_value** tgt, const cson_buffer* buf, const cson_parse_opt* opt,
                      cson_parse_info* info) {
  if (tgt == nullptr || buf == nullptr || buf->mem == nullptr) return cson_rc.ArgError;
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
  if (got == 0 && !std::feof(f)) return cson_rc.IOError;
  return cson_rc.OK;
}

int cson_parse_FILE(cson_value** tgt, FILE* src, const cson_parse_opt* opt, cson_parse_info* info) {
  if (src == nullptr) return cson_rc.ArgError;
  return cson_parse(tgt, cson_data_source_FILE, src, opt, info);
}

int cson_parse_filename(cson_value** tgt, const char* src, const cson_parse_opt* opt, cson_parse_info* info) {
  if (tgt == nullptr || src == nullptr) return cson_rc.ArgError;
  FILE* f = std::fopen(src, "r");
  if (f == nullptr) return cson_rc.IOError;
  const int rc = cson_parse_FILE(tgt, f, opt, info);
  std::fclose(f);
  return rc;
}
