// SPDX-License-Identifier: Apache-2.0
// reports.h - the two one-line HTML reports the console writes so that a
// secret shown once can be kept: a portable HSM's initialization password
// and a cloud account's master key. Written into the user's documents
// folder, readable by the user alone; nothing of them is logged.
#ifndef VELKORCON_REPORTS_H
#define VELKORCON_REPORTS_H

#include <string>
#include <string_view>

#include "vq_secure.h"

namespace velkorcon {

// `xdg-user-dir DOCUMENTS` (else the home folder), or its subfolder named
// after the application when that exists.
std::string GetAppDocumentsFolder();

// Only letters, digits, "-" and "_" of a serial number or account id reach
// a file name.
std::string ReportFileNamePart(const std::string& text);
std::string InitPasswordReportPath(const std::string& serial);
std::string MasterKeyReportPath(const std::string& account_id);

// "%d/%m/%y %T %Z" of the local time now.
std::string ReportDate();
// The report lines without their CR LF; outside texts are HTML-escaped.
// They hold the secret, so they come in a wiping buffer.
vq::SecureString InitPasswordReportLine(std::string_view password, const std::string& serial,
                                        const std::string& date);
vq::SecureString MasterKeyReportLine(std::string_view master_key, const std::string& email, const std::string& date);
std::string EscapeHtml(std::string_view text);

// Write whole (replacing an earlier report of the same serial or account,
// which stays as it was when the write fails) and tell the user where;
// false, with the failure shown (path and cause), when the file cannot be
// written. The device address is not part of the report.
bool SaveInitPasswordReport(std::string_view password, const std::string& serial, const std::string& address);
// The same report without its box: the caller says where it went, and,
// given `failure`, why it could not be written (the file and its cause)
// in its own box instead of a box of the writer's.
bool WriteInitPasswordReport(std::string_view password, const std::string& serial, std::string* path,
                             std::string* failure = nullptr);
bool SaveMasterKeyReport(std::string_view master_key, const std::string& email, const std::string& account_id);

}  // namespace velkorcon

#endif  // VELKORCON_REPORTS_H
