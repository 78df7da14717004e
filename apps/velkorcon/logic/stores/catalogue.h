// SPDX-License-Identifier: Apache-2.0
// catalogue.h - the console's one lookup of its texts in the translation
// catalogue ("VELKORcon", loaded at start-up). The English text is the key.
#ifndef VELKORCON_CATALOGUE_H
#define VELKORCON_CATALOGUE_H

#include <initializer_list>
#include <string>

namespace velkorcon {

// The catalogue's text for the English `text`, as UTF-8; the English text
// itself when the catalogue has none. Its name marks `text` for the
// catalogue's extraction too (xgettext -kTr).
std::string Tr(const char* text);
// `text` with each "%s" replaced by the next of `values`, in order; a value
// is never searched again, so one holding "%s" stays as it is.
std::string FillIn(std::string text, std::initializer_list<std::string> values);

// `text` with each "%s" in turn replaced by the next of `values` (names of
// devices, users, keys): a translated text keeps its own word order, and a
// value is never read as a format.
std::string FillIn(std::string text, std::initializer_list<std::string> values);

}  // namespace velkorcon

#endif
