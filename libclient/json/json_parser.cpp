// SPDX-License-Identifier: Apache-2.0
// json_parser.cpp - the character-class / state table push parser.
#include "json/json_parser.h"

#include <array>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <locale.h>

namespace {

// Character classes.
enum Classes : signed char {
  C_SPACE, C_WHITE, C_LCURB, C_RCURB, C_LSQRB, C_RSQRB, C_COLON, C_COMMA,
  C_QUOTE, C_BACKS, C_SLASH, C_PLUS,  C_MINUS, C_POINT, C_ZERO,  C_DIGIT,
  C_LOW_A, C_LOW_B, C_LOW_C, C_LOW_D, C_LOW_E, C_LOW_F, C_LOW_L, C_LOW_N,
  C_LOW_R, C_LOW_S, C_LOW_T, C_LOW_U, C_ABCDF, C_E, C_STAR, C_ETC,
  NR_CLASSES
};
// Given to control characters other than tab, newline and carriage return. It is negative, so it
// can't index a table row, and JSON_parser_char must test for it before the lookup.
constexpr signed char kNoClass = -1;

// States.
enum States : signed char {
  // Each state is a table row. OB and AR follow an opening bracket and accept the matching closing
  // one; KE and VA follow a comma and refuse it, so [1,] and {"a":1,} fail. VA also follows a
  // colon. FX is the spot right after a decimal point, D1 and D2 wait for the backslash and u of a
  // second surrogate, and C1 to C3 run through a comment.
  GO, OK, OB, KE, CO, VA, AR, ST, ES, U1, U2, U3, U4, MI, ZE, IT, FR, E1, E2, E3,
  T1, T2, T3, F1, F2, F3, F4, N1, N2, N3, C1, C2, C3, FX, D1, D2,
  NR_STATES
};
static_assert(NR_STATES == 36);

// Actions are negative table entries.
enum Actions : signed char {
  // Fills the cells that have no legal move. The other actions go to RunAction, which sets the
  // next state itself.
  A_ERROR = -1,
  A_BEGIN_STRING = -2,
  A_ESCAPE = -3,
  A_MINUS = -4,
  A_ZERO = -5,
  A_INTEGER = -6,
  A_FRACTION = -7,
  A_EXPONENT = -8,
  A_TRUE = -9,
  A_FALSE = -10,
  A_NULL = -11,
  A_UNICODE = -12,
  A_OPEN_OBJECT = -13,
  A_OPEN_ARRAY = -14,
  A_CLOSE_EMPTY_OBJECT = -15,
  A_CLOSE_OBJECT = -16,
  A_CLOSE_ARRAY = -17,
  A_END_STRING = -18,
  A_COMMA = -19,
  A_COLON = -20,
  A_COMMENT = -21,
  A_END_COMMENT = -22
};

using ClassTable = std::array<signed char, 128>;
using StateTable = std::array<std::array<signed char, NR_CLASSES>, NR_STATES>;

// Maps the 128 ASCII codes to classes at compile time. Letters with a meaning in keywords, escapes
// or hex digits get classes of their own or share C_ABCDF; other printable characters, and code
// 127, stay C_ETC.
constexpr ClassTable BuildClasses() {
  ClassTable t{};
  for (int c = 0; c < 128; ++c) t[c] = c < 0x20 ? kNoClass : static_cast<signed char>(C_ETC);
  t['\t'] = C_WHITE;
  t['\n'] = C_WHITE;
  t['\r'] = C_WHITE;
  t[' '] = C_SPACE;
  t['{'] = C_LCURB;
  t['}'] = C_RCURB;
  t['['] = C_LSQRB;
  t[']'] = C_RSQRB;
  t[':'] = C_COLON;
  t[','] = C_COMMA;
  t['"'] = C_QUOTE;
  t['\\'] = C_BACKS;
  t['/'] = C_SLASH;
  t['+'] = C_PLUS;
  t['-'] = C_MINUS;
  t['.'] = C_POINT;
  t['0'] = C_ZERO;
  for (int c = '1'; c <= '9'; ++c) t[c] = C_DIGIT;
  t['a'] = C_LOW_A;
  t['b'] = C_LOW_B;
  t['c'] = C_LOW_C;
  t['d'] = C_LOW_D;
  t['e'] = C_LOW_E;
  t['f'] = C_LOW_F;
  t['l'] = C_LOW_L;
  t['n'] = C_LOW_N;
  t['r'] = C_LOW_R;
  t['s'] = C_LOW_S;
  t['t'] = C_LOW_T;
  t['u'] = C_LOW_U;
  t['A'] = C_ABCDF;
  t['B'] = C_ABCDF;
  t['C'] = C_ABCDF;
  t['D'] = C_ABCDF;
  t['F'] = C_ABCDF;
  t['E'] = C_E;
  t['*'] = C_STAR;
  return t;
}

// Lets state s end a number. The terminator belongs to the surrounding text, so a bracket or comma
// runs its action at once, while whitespace moves to OK and leaves the number pending. States
// passed with comment set to true must match the list in RunAction's A_COMMENT case that turns
// them into OK.
constexpr void SetEnd(StateTable& t, int s, bool comment) {
  // Classes that may end a number.
  t[s][C_SPACE] = OK;
  t[s][C_WHITE] = OK;
  t[s][C_RCURB] = A_CLOSE_OBJECT;
  t[s][C_RSQRB] = A_CLOSE_ARRAY;
  t[s][C_COMMA] = A_COMMA;
  if (comment) t[s][C_SLASH] = A_COMMENT;
}

constexpr void SetDigits(StateTable& t, int s, signed char next) {
  t[s][C_ZERO] = next;
  t[s][C_DIGIT] = next;
}

// Both letter cases count as hex digits: a to f have separate classes, capital A, B, C, D and F
// share C_ABCDF, and capital E has C_E because it can also start an exponent.
constexpr void SetHex(StateTable& t, int s, signed char next) {
  SetDigits(t, s, next);
  for (int c : {C_LOW_A, C_LOW_B, C_LOW_C, C_LOW_D, C_LOW_E, C_LOW_F, C_ABCDF, C_E}) t[s][c] = next;
}

// Builds the table: a cell of zero or more is the next state, a negative one is an action. Later
// assignments override earlier ones, so whole-row fills have to come before their exceptions.
constexpr StateTable BuildStates() {
  StateTable t{};
  // Needed because a zero-initialised cell would mean a move to GO, not an error.
  for (auto& row : t)
    for (auto& cell : row) cell = A_ERROR;
  // Whitespace keeps the parser in the same state.
  auto white = [&t](int s) {
    t[s][C_SPACE] = static_cast<signed char>(s);
    t[s][C_WHITE] = static_cast<signed char>(s);
  };
  // At the top level a document can start with an object or array, but not with a bare string,
  // number or keyword.
  white(GO);
  t[GO][C_LCURB] = A_OPEN_OBJECT;
  t[GO][C_LSQRB] = A_OPEN_ARRAY;
  t[GO][C_SLASH] = A_COMMENT;

  white(OK);
  t[OK][C_RCURB] = A_CLOSE_OBJECT;
  t[OK][C_RSQRB] = A_CLOSE_ARRAY;
  t[OK][C_COMMA] = A_COMMA;
  t[OK][C_SLASH] = A_COMMENT;

  white(OB);
  t[OB][C_RCURB] = A_CLOSE_EMPTY_OBJECT;
  t[OB][C_QUOTE] = A_BEGIN_STRING;
  t[OB][C_SLASH] = A_COMMENT;

  white(KE);
  t[KE][C_QUOTE] = A_BEGIN_STRING;
  t[KE][C_SLASH] = A_COMMENT;

  white(CO);
  t[CO][C_COLON] = A_COLON;
  t[CO][C_SLASH] = A_COMMENT;

  // Both states accept the start of a value. The closing bracket is added for AR alone, since
  // after a comma or colon a value has to follow.
  for (int s : {VA, AR}) {
    white(s);
    t[s][C_LCURB] = A_OPEN_OBJECT;
    t[s][C_LSQRB] = A_OPEN_ARRAY;
    t[s][C_QUOTE] = A_BEGIN_STRING;
    t[s][C_SLASH] = A_COMMENT;
    t[s][C_MINUS] = A_MINUS;
    t[s][C_ZERO] = A_ZERO;
    t[s][C_DIGIT] = A_INTEGER;
    t[s][C_LOW_F] = A_FALSE;
    t[s][C_LOW_N] = A_NULL;
    t[s][C_LOW_T] = A_TRUE;
  }
  t[AR][C_RSQRB] = A_CLOSE_ARRAY;

  // Inside a string nearly everything is kept, a space included. Raw tabs, newlines and carriage
  // returns share C_WHITE and are refused, so they must be written as escapes.
  for (int c = 0; c < NR_CLASSES; ++c) t[ST][c] = ST;
  t[ST][C_WHITE] = A_ERROR;
  t[ST][C_QUOTE] = A_END_STRING;
  t[ST][C_BACKS] = A_ESCAPE;

  for (int c : {C_QUOTE, C_BACKS, C_SLASH, C_LOW_B, C_LOW_F, C_LOW_N, C_LOW_R, C_LOW_T}) t[ES][c] = ST;
  t[ES][C_LOW_U] = U1;

  SetHex(t, U1, U2);
  SetHex(t, U2, U3);
  SetHex(t, U3, U4);
  // The fourth digit triggers the decoding, because only then are all six bytes of the escape in
  // the buffer.
  SetHex(t, U4, A_UNICODE);

  t[MI][C_ZERO] = ZE;
  t[MI][C_DIGIT] = IT;

  // No digit is accepted after a leading zero, so 01 is an error.
  SetEnd(t, ZE, true);
  t[ZE][C_POINT] = A_FRACTION;

  SetEnd(t, IT, true);
  t[IT][C_POINT] = A_FRACTION;
  SetDigits(t, IT, IT);
  // An exponent turns an integer into a float, so this needs an action that changes the type. From
  // FR and FX the type is already float and a plain move to E1 is enough.
  t[IT][C_LOW_E] = A_EXPONENT;
  t[IT][C_E] = A_EXPONENT;

  SetEnd(t, FR, true);
  SetDigits(t, FR, FR);
  t[FR][C_LOW_E] = E1;
  t[FR][C_E] = E1;

  // FX differs from FR in refusing a comment; the first digit after the point moves on to FR.
  SetEnd(t, FX, false);
  SetDigits(t, FX, FR);
  t[FX][C_LOW_E] = E1;
  t[FX][C_E] = E1;

  t[E1][C_PLUS] = E2;
  t[E1][C_MINUS] = E2;
  SetDigits(t, E1, E3);
  SetDigits(t, E2, E3);
  SetEnd(t, E3, false);
  SetDigits(t, E3, E3);

  // A comment may not cut a keyword short: "tru" followed by a comment is
  // not the value true.
  t[T1][C_LOW_R] = T2;
  // The last letter of a keyword leads to OK with the type still set, so the value is reported by
  // the comma, closing bracket or comment that follows. In truex the x meets OK and fails.
  t[T2][C_LOW_U] = T3;
  t[T3][C_LOW_E] = OK;
  t[F1][C_LOW_A] = F2;
  t[F2][C_LOW_L] = F3;
  t[F3][C_LOW_S] = F4;
  t[F4][C_LOW_E] = OK;
  t[N1][C_LOW_U] = N2;
  t[N2][C_LOW_L] = N3;
  t[N3][C_LOW_L] = OK;

  // Only a star may follow the opening slash, so line comments are refused.
  t[C1][C_STAR] = C2;
  for (int c = 0; c < NR_CLASSES; ++c) t[C2][c] = C2;
  t[C2][C_STAR] = C3;
  for (int c = 0; c < NR_CLASSES; ++c) t[C3][c] = C2;
  t[C3][C_SLASH] = A_END_COMMENT;
  t[C3][C_STAR] = C3;

  t[D1][C_BACKS] = D2;
  t[D2][C_LOW_U] = U1;
  return t;
}

constexpr ClassTable kAsciiClass = BuildClasses();
constexpr StateTable kStateTransitionTable = BuildStates();

// The bytes that leave a string state as it is (JSON_parser_string_run).
constexpr std::array<bool, 256> kStaysInString = [] {
  std::array<bool, 256> t{};
  for (size_t b = 0; b < t.size(); ++b) {
    const int next_class = b < 128 ? static_cast<int>(kAsciiClass[b]) : static_cast<int>(C_ETC);
    // Derived from the state table, so the fast path in JSON_parser_string_run follows any change
    // to the ST row. Quotes, backslashes and control characters come out false; bytes from 128 up
    // come out true.
    t[b] = next_class != kNoClass && kStateTransitionTable[ST][static_cast<size_t>(next_class)] == ST;
  }
  return t;
}();

constexpr size_t kStaticStackSize = sizeof(JSON_parser_struct::static_stack);
constexpr size_t kStaticBufferSize = sizeof(JSON_parser_struct::static_parse_buffer);

// Floats are read in the C locale whatever the process has set.
locale_t CLocale() {
  // Created once on first use and kept for the life of the process. A zero result means failure,
  // and ReportPending then falls back to strtod.
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

// Picks an error code from the state in which the byte was refused, which works because
// JSON_parser_char leaves the state alone on a table error.
void SetErrorByState(JSON_parser jc) {
  // A more exact code set earlier is kept.
  if (jc->error != JSON_E_NONE) return;
  switch (jc->state) {
    case GO:
      if (jc->current_char == '}' || jc->current_char == ']') {
        jc->error = JSON_E_UNBALANCED_COLLECTION;
        return;
      }
      break;
    case OB:
    case KE:
      jc->error = JSON_E_EXPECTED_KEY;
      return;
    case CO:
      jc->error = JSON_E_EXPECTED_COLON;
      return;
    case AR:
      jc->error = JSON_E_UNBALANCED_COLLECTION;
      return;
    case U1:
    case U2:
    case U3:
    case U4:
    case D1:
    case D2:
      jc->error = JSON_E_INVALID_UNICODE_SEQUENCE;
      return;
    case MI:
    case ZE:
    case IT:
    case FR:
    case E1:
    case E2:
    case E3:
      jc->error = JSON_E_INVALID_NUMBER;
      return;
    case T1:
    case T2:
    case T3:
    case F1:
    case F2:
    case F3:
    case F4:
    case N1:
    case N2:
    case N3:
      jc->error = JSON_E_INVALID_KEYWORD;
      return;
    default:
      break;
  }
  jc->error = JSON_E_INVALID_CHAR;
}

// Adds a mode to the stack. With a positive depth the limit is fixed: for depth 1, MODE_DONE sits
// at index 0 and one collection at index 1, so the second bracket of [[ would need index 2 and
// fails. With a depth below 1 the stack doubles whenever it is full.
bool Push(JSON_parser jc, int mode) {
  const int next = jc->top + 1;
  if (jc->depth < 1) {
    if (next >= jc->stack_capacity) {
      const int new_capacity = jc->stack_capacity * 2;
      auto* bigger = static_cast<signed char*>(jc->malloc(static_cast<size_t>(new_capacity)));
      if (bigger == nullptr) {
        jc->error = JSON_E_OUT_OF_MEMORY;
        return false;
      }
      std::memcpy(bigger, jc->stack, static_cast<size_t>(jc->stack_capacity));
      // The first stack lies inside the parser struct and must not be passed to free.
      if (jc->stack != jc->static_stack) jc->free(jc->stack);
      jc->stack = bigger;
      jc->stack_capacity = new_capacity;
    }
  } else if (next > jc->depth) {
    // depth entries above MODE_DONE are allowed, no more.
    jc->error = JSON_E_NESTING_DEPTH_REACHED;
    return false;
  }
  jc->top = next;
  jc->stack[next] = static_cast<signed char>(mode);
  return true;
}

// Removes the top entry only if it has the expected mode. This is what catches mismatched brackets
// such as [1}.
bool Pop(JSON_parser jc, int mode) {
  if (jc->top < 0 || jc->stack[jc->top] != mode) {
    jc->error = JSON_E_UNBALANCED_COLLECTION;
    return false;
  }
  jc->top -= 1;
  return true;
}

void BufferClear(JSON_parser jc) {
  jc->parse_buffer_count = 0;
  jc->parse_buffer[0] = '\0';
}

void BufferPopBack(JSON_parser jc) {
  if (jc->parse_buffer_count > 0) jc->parse_buffer[--jc->parse_buffer_count] = '\0';
}

// Room for one more byte and its terminator.
bool BufferReserveOne(JSON_parser jc) {
  // Doubling once is enough here, since the count grows by one byte per call and the terminator
  // was already accounted for.
  if (jc->parse_buffer_count + 2 <= jc->parse_buffer_capacity) return true;
  const size_t new_capacity = jc->parse_buffer_capacity * 2;
  char* bigger = static_cast<char*>(jc->malloc(new_capacity));
  if (bigger == nullptr) {
    jc->error = JSON_E_OUT_OF_MEMORY;
    return false;
  }
  // The extra byte carries the terminator along.
  std::memcpy(bigger, jc->parse_buffer, jc->parse_buffer_count + 1);
  if (jc->parse_buffer != jc->static_parse_buffer) jc->free(jc->parse_buffer);
  jc->parse_buffer = bigger;
  jc->parse_buffer_capacity = new_capacity;
  return true;
}

// Room for n more bytes and the terminator.
bool BufferReserve(JSON_parser jc, size_t n) {
  // Doubles until everything fits: with a capacity of 100, 90 bytes held and 150 to add, 241 are
  // needed and the capacity goes to 200, then 400. On failure the old buffer stays valid and no
  // error is set.
  size_t new_capacity = jc->parse_buffer_capacity;
  while (jc->parse_buffer_count + n + 1 > new_capacity) new_capacity *= 2;
  if (new_capacity == jc->parse_buffer_capacity) return true;
  char* bigger = static_cast<char*>(jc->malloc(new_capacity));
  if (bigger == nullptr) return false;
  std::memcpy(bigger, jc->parse_buffer, jc->parse_buffer_count + 1);
  if (jc->parse_buffer != jc->static_parse_buffer) jc->free(jc->parse_buffer);
  jc->parse_buffer = bigger;
  jc->parse_buffer_capacity = new_capacity;
  return true;
}

// Does no bounds check; the caller must have reserved the room.
void BufferPushBack(JSON_parser jc, char c) {
  jc->parse_buffer[jc->parse_buffer_count++] = c;
  jc->parse_buffer[jc->parse_buffer_count] = '\0';
}

// Reports the pending value through the callback and empties the buffer.
bool ReportPending(JSON_parser jc) {
  // Numbers and keywords are reported late, when the next delimiter arrives, and strings at their
  // closing quote. Resetting the type afterwards keeps a value from being reported twice.
  if (jc->type != JSON_T_NONE && jc->callback != nullptr) {
    JSON_value value{};
    // Stays null for true, false and null, where the type says it all.
    const JSON_value* arg = nullptr;
    switch (jc->type) {
      case JSON_T_INTEGER: {
        errno = 0;
        // Out-of-range integers saturate at the 64-bit limits.
        value.vu.integer_value = std::strtoll(jc->parse_buffer, nullptr, 10);
        arg = &value;
        break;
      }
      case JSON_T_FLOAT:
        if (jc->handle_floats_manually) {
          // Points into the parse buffer, which is cleared right after the callback returns, so a
          // callback that wants to keep the text has to copy it.
          value.vu.str.value = jc->parse_buffer;
          value.vu.str.length = jc->parse_buffer_count;
        } else {  // the '.' stays: the text is read in the C locale
          const locale_t c_locale = CLocale();
          value.vu.float_value = c_locale != static_cast<locale_t>(0)
                                     ? strtod_l(jc->parse_buffer, nullptr, c_locale)
                                     : std::strtod(jc->parse_buffer, nullptr);
        }
        arg = &value;
        break;
      case JSON_T_STRING:
        value.vu.str.value = jc->parse_buffer;
        value.vu.str.length = jc->parse_buffer_count;
        arg = &value;
        break;
      default:
        break;
    }
    // A callback that returns zero stops the parse, and no error code is set for it.
    if (!jc->callback(jc->ctx, jc->type, arg)) return false;
  }
  jc->type = JSON_T_NONE;
  BufferClear(jc);
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes one code point as one to four bytes. U+00E9 becomes C3 A9 and U+20AC becomes E2 82 AC.
// Code point zero puts a NUL byte inside the text, so the reported length counts, not the
// terminator.
void AppendUtf8(JSON_parser jc, uint32_t cp) {
  // The six escape bytes just left the buffer, so up to four always fit.
  char* p = jc->parse_buffer + jc->parse_buffer_count;
  size_t n = 0;
  if (cp < 0x80) {
    p[n++] = static_cast<char>(cp);
  } else if (cp < 0x800) {
    p[n++] = static_cast<char>(0xC0 | (cp >> 6));
    p[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    p[n++] = static_cast<char>(0xE0 | (cp >> 12));
    p[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    p[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    p[n++] = static_cast<char>(0xF0 | (cp >> 18));
    p[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    p[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    p[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  }
  jc->parse_buffer_count += n;
  jc->parse_buffer[jc->parse_buffer_count] = '\0';
}

// Turns the trailing "\uXXXX" of the buffer into UTF-8 (or a pending high
// surrogate).
bool DecodeUnicodeChar(JSON_parser jc) {
  if (jc->parse_buffer_count < 6) {
    jc->error = JSON_E_INVALID_UNICODE_SEQUENCE;
    return false;
  }
  // The digits are the last four bytes; the backslash and u lie just before them.
  const char* hex = jc->parse_buffer + jc->parse_buffer_count - 4;
  uint32_t cp = 0;
  for (int i = 0; i < 4; ++i) {
    const int v = HexValue(hex[i]);
    if (v < 0) {
      jc->error = JSON_E_INVALID_UNICODE_SEQUENCE;
      return false;
    }
    cp = (cp << 4) | static_cast<uint32_t>(v);
  }
  // Drops the whole escape before anything is written in its place.
  jc->parse_buffer_count -= 6;
  jc->parse_buffer[jc->parse_buffer_count] = '\0';
  if (cp == 0xFFFE || cp == 0xFFFF) {
    jc->error = JSON_E_INVALID_UNICODE_SEQUENCE;
    return false;
  }
  const bool is_high = cp >= 0xD800 && cp <= 0xDBFF;
  const bool is_low = cp >= 0xDC00 && cp <= 0xDFFF;
  // Zero means that no high surrogate is pending, which works because a real one is at least
  // 0xD800.
  if (jc->utf16_high_surrogate != 0) {
    if (!is_low) {
      jc->error = JSON_E_INVALID_UNICODE_SEQUENCE;
      return false;
    }
    // Each half gives ten bits. For D83D and DE00 that is 0x10000 + 0xF400 + 0x200 = 0x1F600,
    // written as F0 9F 98 80.
    const uint32_t full =
        0x10000 + ((static_cast<uint32_t>(jc->utf16_high_surrogate) & 0x3FF) << 10) + (cp & 0x3FF);
    jc->utf16_high_surrogate = 0;
    AppendUtf8(jc, full);
    return true;
  }
  if (is_high) {
    // Nothing is written yet. RunAction sees the non-zero value and moves to D1 to wait for the
    // second half.
    jc->utf16_high_surrogate = static_cast<uint16_t>(cp);
    return true;
  }
  if (is_low) {
    jc->error = JSON_E_INVALID_UNICODE_SEQUENCE;
    return false;
  }
  AppendUtf8(jc, cp);
  return true;
}

// Step 2: keeps the byte in the parse buffer (translating escapes).
bool AddCharToParseBuffer(JSON_parser jc, int next_char, int next_class) {
  // Runs before the table lookup, so even a bracket or comma is in the buffer by the time its
  // action runs.
  if (!BufferReserveOne(jc)) return false;
  if (jc->escaped) {
    jc->escaped = 0;
    BufferPopBack(jc);  // the backslash
    char out = 0;
    switch (next_char) {
      case 'b': out = '\b'; break;
      case 'f': out = '\f'; break;
      case 'n': out = '\n'; break;
      case 'r': out = '\r'; break;
      case 't': out = '\t'; break;
      case '"': out = '"'; break;
      case '\\': out = '\\'; break;
      case '/': out = '/'; break;
      case 'u':
        // Puts the backslash back so that the buffer holds the full escape for decoding. One byte
        // was removed and two are added, so the single reserved byte suffices.
        BufferPushBack(jc, '\\');
        BufferPushBack(jc, 'u');
        return true;
      default:
        jc->error = JSON_E_INVALID_ESCAPE_SEQUENCE;
        return false;
    }
    BufferPushBack(jc, out);
    return true;
  }
  // Whitespace is dropped while no value is pending, and comment text is dropped altogether.
  if (!jc->comment && (jc->type != JSON_T_NONE || (next_class != C_SPACE && next_class != C_WHITE)))
    BufferPushBack(jc, static_cast<char>(next_char));
  return true;
}

// Actions that end a value first take their own byte off the buffer again.
bool RunAction(JSON_parser jc, int action) {
  switch (action) {
    case A_BEGIN_STRING:
      BufferClear(jc);
      jc->type = JSON_T_STRING;
      jc->state = ST;
      return true;
    // The backslash stays in the buffer for now; AddCharToParseBuffer removes it when the next
    // byte arrives.
    case A_ESCAPE:
      jc->escaped = 1;
      jc->state = ES;
      return true;
    case A_MINUS:
      jc->type = JSON_T_INTEGER;
      jc->state = MI;
      return true;
    case A_ZERO:
      jc->type = JSON_T_INTEGER;
      jc->state = ZE;
      return true;
    case A_INTEGER:
      jc->type = JSON_T_INTEGER;
      jc->state = IT;
      return true;
    case A_FRACTION:
      jc->type = JSON_T_FLOAT;
      jc->state = FX;
      return true;
    case A_EXPONENT:
      jc->type = JSON_T_FLOAT;
      jc->state = E1;
      return true;
    case A_TRUE:
      jc->type = JSON_T_TRUE;
      jc->state = T1;
      return true;
    case A_FALSE:
      jc->type = JSON_T_FALSE;
      jc->state = F1;
      return true;
    case A_NULL:
      jc->type = JSON_T_NULL;
      jc->state = N1;
      return true;
    case A_UNICODE:
      if (!DecodeUnicodeChar(jc)) return false;
      jc->state = jc->utf16_high_surrogate != 0 ? D1 : ST;
      return true;
    case A_OPEN_OBJECT:
      BufferPopBack(jc);
      // The callback runs before Push, so at the depth limit it has already seen the begin event
      // when the parse fails.
      if (jc->callback != nullptr && !jc->callback(jc->ctx, JSON_T_OBJECT_BEGIN, nullptr)) return false;
      // A new object starts in MODE_KEY. The colon changes the entry to MODE_OBJECT and a comma
      // changes it back, which is how A_END_STRING tells a key from a value.
      if (!Push(jc, MODE_KEY)) return false;
      jc->state = OB;
      return true;
    case A_OPEN_ARRAY:
      BufferPopBack(jc);
      if (jc->callback != nullptr && !jc->callback(jc->ctx, JSON_T_ARRAY_BEGIN, nullptr)) return false;
      if (!Push(jc, MODE_ARRAY)) return false;
      jc->state = AR;
      return true;
    case A_CLOSE_EMPTY_OBJECT:
      BufferClear(jc);
      if (jc->callback != nullptr && !jc->callback(jc->ctx, JSON_T_OBJECT_END, nullptr)) return false;
      if (!Pop(jc, MODE_KEY)) return false;
      jc->state = OK;
      return true;
    case A_CLOSE_OBJECT:
    case A_CLOSE_ARRAY: {
      const bool is_object = action == A_CLOSE_OBJECT;
      BufferPopBack(jc);
      // The last element is reported before the brackets are matched, so for [1} the callback gets
      // the 1 and then Pop fails.
      if (!ReportPending(jc)) return false;
      if (!Pop(jc, is_object ? MODE_OBJECT : MODE_ARRAY)) return false;
      if (jc->callback != nullptr &&
          !jc->callback(jc->ctx, is_object ? JSON_T_OBJECT_END : JSON_T_ARRAY_END, nullptr))
        return false;
      jc->state = OK;
      return true;
    }
    case A_END_STRING:
      BufferPopBack(jc);
      if (jc->top < 0) break;
      switch (jc->stack[jc->top]) {
        case MODE_KEY:
          // Set here because a key is handed over directly, not through ReportPending.
          jc->type = JSON_T_NONE;
          jc->state = CO;
          if (jc->callback != nullptr) {
            JSON_value value{};
            value.vu.str.value = jc->parse_buffer;
            value.vu.str.length = jc->parse_buffer_count;
            if (!jc->callback(jc->ctx, JSON_T_KEY, &value)) return false;
          }
          BufferClear(jc);
          return true;
        case MODE_ARRAY:
        case MODE_OBJECT:
          if (!ReportPending(jc)) return false;
          jc->state = OK;
          return true;
        default:
          break;
      }
      break;
    case A_COMMA:
      BufferPopBack(jc);
      if (!ReportPending(jc)) return false;
      if (jc->top < 0) break;
      if (jc->stack[jc->top] == MODE_OBJECT) {
        jc->stack[jc->top] = MODE_KEY;  // pop MODE_OBJECT, push MODE_KEY
        jc->state = KE;
        return true;
      }
      if (jc->stack[jc->top] == MODE_ARRAY) {
        jc->state = VA;
        return true;
      }
      break;
    case A_COLON:
      BufferPopBack(jc);
      if (!Pop(jc, MODE_KEY)) return false;
      jc->top += 1;
      jc->stack[jc->top] = MODE_OBJECT;
      jc->state = VA;
      return true;
    case A_COMMENT:
      // Refused without an error code when comments are off.
      if (!jc->allow_comments) return false;
      BufferPopBack(jc);
      if (!ReportPending(jc)) return false;
      // A comment ends a number in progress; anywhere else parsing goes on
      // where it stopped.
      jc->before_comment_state =
          (jc->state == ZE || jc->state == IT || jc->state == FR) ? static_cast<signed char>(OK) : jc->state;
      jc->type = JSON_T_NONE;
      jc->state = C1;
      jc->comment = 1;
      return true;
    case A_END_COMMENT:
      // The closing slash needs no removal from the buffer, since the comment flag was still set
      // when it came in.
      jc->comment = 0;
      jc->state = jc->before_comment_state;
      return true;
    default:
      break;
  }
  SetErrorByState(jc);
  return false;
}

}  // namespace

void init_JSON_config(JSON_config* config) {
  if (config == nullptr) return;
  std::memset(config, 0, sizeof(*config));
  // Callers that fill in a config by hand should start from here: a depth left at zero is taken as
  // 1 by new_JSON_parser, and a negative one means no limit.
  config->depth = 127;
  config->malloc = std::malloc;
  config->free = std::free;
}

JSON_parser new_JSON_parser(const JSON_config* config) {
  JSON_config defaults;
  init_JSON_config(&defaults);
  if (config == nullptr) config = &defaults;
  void* (*alloc)(size_t) = config->malloc != nullptr ? config->malloc : std::malloc;
  void (*release)(void*) = config->free != nullptr ? config->free : std::free;
  // If just one of the two functions is given, both are replaced, because memory from one
  // allocator must not go to the release function of another.
  if ((config->malloc == nullptr) != (config->free == nullptr)) {
    alloc = std::malloc;
    release = std::free;
  }
  auto* jc = static_cast<JSON_parser>(alloc(sizeof(JSON_parser_struct)));
  if (jc == nullptr) return nullptr;
  std::memset(jc, 0, sizeof(*jc));
  jc->malloc = alloc;
  jc->free = release;
  jc->callback = config->callback;
  // The pointer is stored as it is and never freed here, so what it points to has to outlive the
  // parsing.
  jc->ctx = config->callback_ctx;
  jc->allow_comments = config->allow_comments != 0;
  jc->handle_floats_manually = config->handle_floats_manually != 0;
  jc->decimal_point = '.';
  jc->depth = config->depth == 0 ? 1 : config->depth;
  if (jc->depth < 1) {
    jc->stack_capacity = static_cast<int>(kStaticStackSize);
    jc->stack = jc->static_stack;
  } else {
    // MODE_DONE plus depth open collections.
    const size_t needed = static_cast<size_t>(jc->depth) + 1;
    if (needed <= kStaticStackSize) {
      jc->stack = jc->static_stack;
    } else {
      jc->stack = static_cast<signed char*>(alloc(needed));
      if (jc->stack == nullptr) {
        release(jc);
        return nullptr;
      }
    }
    jc->stack_capacity = static_cast<int>(needed);
  }
  jc->parse_buffer = jc->static_parse_buffer;
  jc->parse_buffer_capacity = kStaticBufferSize;
  // Has to come after the stack and buffer are set up, as the reset writes to both.
  if (!JSON_parser_reset(jc)) {
    delete_JSON_parser(jc);
    return nullptr;
  }
  return jc;
}

void delete_JSON_parser(JSON_parser jc) {
  if (jc == nullptr) return;
  // Only blocks that were moved to the heap are freed; the static ones go with the struct.
  if (jc->stack != nullptr && jc->stack != jc->static_stack) jc->free(jc->stack);
  if (jc->parse_buffer != nullptr && jc->parse_buffer != jc->static_parse_buffer) jc->free(jc->parse_buffer);
  void (*release)(void*) = jc->free;
  release(jc);
}

// Makes the parser ready for a new document. The callback, options, and any stack or buffer that
// has grown are kept. Pushing MODE_DONE puts the bottom marker at index 0, which JSON_parser_done
// looks for.
bool JSON_parser_reset(JSON_parser jc) {
  if (jc == nullptr) return false;
  jc->state = GO;
  jc->before_comment_state = GO;
  jc->type = JSON_T_NONE;
  jc->escaped = 0;
  jc->comment = 0;
  jc->error = JSON_E_NONE;
  jc->utf16_high_surrogate = 0;
  jc->current_char = 0;
  jc->top = -1;
  BufferClear(jc);
  return Push(jc, MODE_DONE);
}

// Feeds one byte, 0 to 255, and returns 1 to go on or 0 to stop. For [12] the bracket pushes
// MODE_ARRAY, 1 starts an integer and 2 extends it; the closing bracket is taken off the buffer
// again, 12 is reported, and then the array end. A plain char must be cast to unsigned first, or
// bytes above 127 may arrive negative and be refused.
int JSON_parser_char(JSON_parser jc, int next_char) {
  if (jc == nullptr) return 0;
  jc->current_char = next_char;
  if (next_char < 0) {
    jc->error = JSON_E_INVALID_CHAR;
    return 0;
  }
  // Bytes from 128 to 255 keep this class, so they pass through strings and comments without a
  // check that they form valid UTF-8.
  int next_class = C_ETC;
  if (next_char < 128) {
    next_class = kAsciiClass[static_cast<size_t>(next_char)];
    if (next_class == kNoClass) {
      SetErrorByState(jc);
      return 0;
    }
  } else if (next_char > 0xFF) {
    jc->error = JSON_E_INVALID_CHAR;
    return 0;
  }
  if (!AddCharToParseBuffer(jc, next_char, next_class)) return 0;
  const int next = kStateTransitionTable[static_cast<size_t>(jc->state)][static_cast<size_t>(next_class)];
  if (next >= 0) {
    jc->state = static_cast<signed char>(next);
    return 1;
  }
  if (next == A_ERROR) {
    SetErrorByState(jc);
    return 0;
  }
  return RunAction(jc, next) ? 1 : 0;
}

// Copies a stretch of plain string bytes in one go, with the same result as feeding them singly.
// It returns how many were taken: for abc" that is 3, and the quote must go through
// JSON_parser_char. A result of 0 means the next byte has to go that way too.
size_t JSON_parser_string_run(JSON_parser jc, const char* text, size_t len) {
  if (jc == nullptr || text == nullptr || jc->state != ST || jc->escaped || jc->comment || jc->type == JSON_T_NONE ||
      jc->utf16_high_surrogate != 0 || jc->error != JSON_E_NONE)
    return 0;
  size_t n = 0;
  while (n < len && kStaysInString[static_cast<unsigned char>(text[n])]) ++n;
  // A failed allocation is left to the byte-by-byte path, which reports it.
  if (n == 0 || !BufferReserve(jc, n)) return 0;
  std::memcpy(jc->parse_buffer + jc->parse_buffer_count, text, n);
  jc->parse_buffer_count += n;
  jc->parse_buffer[jc->parse_buffer_count] = '\0';
  jc->current_char = static_cast<unsigned char>(text[n - 1]);
  return n;
}

// Call once after the last byte. An open collection, string or number fails, while input that
// never left GO passes. Success removes MODE_DONE, so a second call fails until JSON_parser_reset.
int JSON_parser_done(JSON_parser jc) {
  if (jc == nullptr) return 0;
  if ((jc->state == OK || jc->state == GO) && Pop(jc, MODE_DONE)) return 1;
  jc->error = JSON_E_UNBALANCED_COLLECTION;
  return 0;
}

// JSON_E_NONE after a failed JSON_parser_char means that the callback stopped the parse or that a
// comment came while comments are off. A null parser also gives JSON_E_NONE.
int JSON_parser_get_last_error(JSON_parser jc) { return jc != nullptr ? static_cast<int>(jc->error) : static_cast<int>(JSON_E_NONE); }

// Accepts the four characters the parser itself treats as whitespace. An empty string passes, a
// null pointer does not.
int JSON_parser_is_legal_white_space_string(const char* s) {
  if (s == nullptr) return 0;
  for (; *s != '\0'; ++s) {
    if (*s != ' ' && *s != '\t' && *s != '\n' && *s != '\r') return 0;
  }
  return 1;
}
