// SPDX-License-Identifier: Apache-2.0
// number_fields.h - the pages' number fields for the library's settings,
// bounded by the library's own range table (vq_setting_ranges.h): a value a
// page takes is a value the library uses, never one it quietly replaces by
// its default.
#ifndef VELKORCON_NUMBER_FIELDS_H
#define VELKORCON_NUMBER_FIELDS_H

#include <string>

namespace velkorcon {

// Empty text (the setting left to its default) or a whole decimal number in
// the range of the library setting named setting.
bool SettingFieldAccepts(const char* setting, const std::string& text);

// What Apply may write for a field that holds `stored` now: a whole number
// in the setting's range, or an empty field where nothing is stored (left
// as it is). A field emptied of a stored value is refused: the library
// reads an empty setting as a malformed one.
bool SettingFieldTakes(const char* setting, const std::string& text, const std::string& stored);

// The message for a refused field: its label and the range, translated.
std::string SettingFieldRefusal(const std::string& label, const char* setting);

}  // namespace velkorcon

#endif  // VELKORCON_NUMBER_FIELDS_H
