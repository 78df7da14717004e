// SPDX-License-Identifier: Apache-2.0
// json_parser.h - table-driven push parser behind cson_parse.
//
// Bytes are fed one at a time with JSON_parser_char; the parser reports
// values through the configured callback. Only an object or an array may
// start the text, and only block comments exist (when allowed).
#ifndef VQ_JSON_PARSER_H
#define VQ_JSON_PARSER_H

#include <cstddef>
#include <cstdint>

typedef enum {
  JSON_T_NONE = 0,
  JSON_T_ARRAY_BEGIN = 1,
  JSON_T_ARRAY_END = 2,
  JSON_T_OBJECT_BEGIN = 3,
  JSON_T_OBJECT_END = 4,
  JSON_T_INTEGER = 5,
  JSON_T_FLOAT = 6,
  JSON_T_NULL = 7,
  JSON_T_TRUE = 8,
  JSON_T_FALSE = 9,
  JSON_T_STRING = 10,
  JSON_T_KEY = 11,
  JSON_T_MAX = 12
} JSON_type;

typedef enum {
  JSON_E_NONE = 0,
  JSON_E_INVALID_CHAR = 1,
  JSON_E_INVALID_KEYWORD = 2,
  JSON_E_INVALID_ESCAPE_SEQUENCE = 3,
  JSON_E_INVALID_UNICODE_SEQUENCE = 4,
  JSON_E_INVALID_NUMBER = 5,
  JSON_E_NESTING_DEPTH_REACHED = 6,
  JSON_E_UNBALANCED_COLLECTION = 7,
  JSON_E_EXPECTED_KEY = 8,
  JSON_E_EXPECTED_COLON = 9,
  JSON_E_OUT_OF_MEMORY = 10
} JSON_error;

typedef struct JSON_value_struct {
  union {
    int64_t integer_value;
    double float_value;
    struct {
      const char* value;
      size_t length;
    } str;
  } vu;
} JSON_value;

// Returns 0 to stop the parser.
typedef int (*JSON_parser_callback)(void* ctx, int type, const JSON_value* value);

typedef struct JSON_config_struct {
  JSON_parser_callback callback;
  void* callback_ctx;
  int depth;  // below 1: no limit
  int allow_comments;
  int handle_floats_manually;  // floats reported as their text
  void* (*malloc)(size_t);
  void (*free)(void*);
} JSON_config;

// Mode stack entries.
enum modes { MODE_ARRAY = 1, MODE_DONE = 2, MODE_KEY = 3, MODE_OBJECT = 4 };

struct JSON_parser_struct {
  JSON_parser_callback callback;
  void* ctx;
  signed char state;
  signed char before_comment_state;
  signed char type;
  signed char escaped;
  signed char comment;
  signed char allow_comments;
  signed char handle_floats_manually;
  signed char error;
  char decimal_point;  // always '.': floats are read in the C locale
  uint16_t utf16_high_surrogate;
  int current_char;
  int depth;
  int top;
  int stack_capacity;
  signed char* stack;
  char* parse_buffer;
  size_t parse_buffer_capacity;
  size_t parse_buffer_count;
  signed char static_stack[128];
  char static_parse_buffer[3500];
  void* (*malloc)(size_t);
  void (*free)(void*);
};
typedef struct JSON_parser_struct* JSON_parser;

void init_JSON_config(JSON_config* config);
JSON_parser new_JSON_parser(const JSON_config* config);
void delete_JSON_parser(JSON_parser jc);
bool JSON_parser_reset(JSON_parser jc);
// 1 when the byte was accepted, 0 to stop (see JSON_parser_get_last_error).
int JSON_parser_char(JSON_parser jc, int next_char);
// Inside a string: takes the longest run of text[0..len) that
// JSON_parser_char would take one byte at a time without leaving the
// string (no quote, backslash or control byte), in one step; the number of
// bytes taken, 0 when the parser is not in such a string.
size_t JSON_parser_string_run(JSON_parser jc, const char* text, size_t len);
// 1 when the text so far is one complete value.
int JSON_parser_done(JSON_parser jc);
int JSON_parser_get_last_error(JSON_parser jc);
// 1 when the text holds only spaces, tabs, line feeds and carriage returns.
int JSON_parser_is_legal_white_space_string(const char* s);

#endif  // VQ_JSON_PARSER_H
