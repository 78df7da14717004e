// SPDX-License-Identifier: Apache-2.0
#include "provider/container_rows.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>

#include <openssl/rand.h>

#include "stores/catalogue.h"
#include "stores/csp_config.h"
#include "hsm/user_interaction.h"

namespace velkorcon {

// Turns edits of the container grid into entries of the provider's configuration and reads stored
// keys back into the rows. ApplyContainerCellChange edits a copy of the row: it refuses a taken
// name, fills an empty exchange key, checks that the entry can be held and writes it, and the
// caller's row changes only once that has succeeded. An empty name skips the check and the write.
// `cloud` is handed to each store call, so a row has to be used with one value throughout.
std::string NewContainerName() {
  unsigned char b[16] = {};
  if (RAND_bytes(b, sizeof(b)) != 1) {
    std::random_device device;
    for (unsigned char& byte : b) byte = static_cast<unsigned char>(device());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // 32 hex digits, 4 hyphens and the closing NUL make 37.
  char text[37] = {};
  std::snprintf(text, sizeof(text), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

bool ContainerNameExists(const std::string& name, bool cloud) {
  const std::vector<std::string> names = ListCspContainerNames(cloud);
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool ApplyContainerCellChange(ContainerRow* row, int column, const std::string& new_text, bool cloud) {
  // Copied now because `*row` already holds the new name when the old entry is deleted.
  const std::string previous_name = row->name;
  ContainerRow next = *row;
  if (column == kContainerNameColumn) next.name = new_text;
  if (column == kSignatureKeyColumn) next.signature_key = new_text;
  if (column == kExchangeKeyColumn) next.exchange_key = new_text;
  if (column == kContainerNameColumn && ContainerNameExists(next.name, cloud)) {
    Ui().ShowMessage(Tr("Containers must have different names"), Tr("Message"), MessageKind::kInfo);
    return false;
  }
  // Runs for an edit of any column, so clearing the exchange cell beside signature key "k1" puts
  // "k1" back.
  if (!next.signature_key.empty() && next.exchange_key.empty()) next.exchange_key = next.signature_key;
  // Without a name there is no entry to write; one stored under the previous name stays in the
  // file.
  if (next.name.empty()) {
    *row = next;
    return true;
  }
  // A name or key the provider's file cannot hold is refused here, with
  // why, before anything is written: the row keeps what it showed.
  if (const vq::CspLineFault fault = vq::CspContainerFault(next.name, next.signature_key, next.exchange_key);
      fault != vq::CspLineFault::kNone) {
    const std::string why = CspLineFaultWords(fault);
    std::string text = FillIn(Tr("The container %s cannot take the key \"%s\": %s."), {next.name, new_text, why});
    if (column == kContainerNameColumn)
      text = FillIn(Tr("The container cannot be named \"%s\": %s. It keeps its name."), {next.name, why});
    Ui().ShowMessage(text, Tr("Message"), MessageKind::kInfo);
    return false;
  }
  // The new entry first, the old one after it: a write that fails (said by
  // the writer) leaves the container under its old name, never under none.
  if (!SetCspContainerKeys(next.name, next.signature_key, next.exchange_key, cloud)) return false;
  *row = next;
  if (column == kContainerNameColumn && !previous_name.empty() && previous_name != next.name)
    DeleteCspContainer(previous_name, cloud);
  return true;
}

void DeleteContainerRow(const std::string& name, bool cloud) {
  if (!DeleteCspContainer(name, cloud) && !name.empty())
    Ui().ShowMessage(Tr("Could not delete container"), Tr("Message"), MessageKind::kInfo);
}

void RefreshContainerKeys(std::vector<ContainerRow>* rows, bool cloud) {
  std::map<std::string, CspContainer> by_name;
  // With a repeated name, emplace keeps the first entry listed.
  for (CspContainer& entry : ListCspContainers(cloud)) by_name.emplace(entry.name, std::move(entry));
  for (ContainerRow& row : *rows) {
    const auto found = by_name.find(row.name);
    if (found == by_name.end()) continue;
    row.signature_key = found->second.signature_key;
    row.exchange_key = found->second.exchange_key;
  }
}

}  // namespace velkorcon
