// SPDX-License-Identifier: Apache-2.0
// number_reader.h - the console's names for the product's one number parser
// (vq_number.h): menu choices, list indexes, sizes, counts, ports, dates,
// hexadecimal values.
#ifndef VKSHELL_NUMBER_READER_H
#define VKSHELL_NUMBER_READER_H

#include "vq_number.h"

using vq::ParseHexNumber;
using vq::ParseNumber;
using vq::ParseNumberAs;

#endif  // VKSHELL_NUMBER_READER_H
