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

// The message for a refused field: its label and the range, translated.
std::string SettingFieldRefusal(const std::string& label, const char* setting);

}  // namespace velkorcon

#endif  // VELKORCON_NUMBER_FIELDS_H
