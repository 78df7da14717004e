// SPDX-License-Identifier: Apache-2.0
// container_rows.h - the container dialog's rows and what each accepted
// change of one writes to the provider's configuration file ([containers],
// or [vs_containers] in cloud mode). Every message goes through the user
// interaction.
#ifndef VELKORCON_CONTAINER_ROWS_H
#define VELKORCON_CONTAINER_ROWS_H

#include <string>
#include <vector>

namespace velkorcon {

enum ContainerColumn { kContainerNameColumn = 0, kSignatureKeyColumn = 1, kExchangeKeyColumn = 2 };

struct ContainerRow {
  std::string name;
  std::string signature_key;
  std::string exchange_key;
};

// A new container's name: a random (version 4) UUID, 36 lower-case characters.
std::string NewContainerName();

// Whether `name` is already an entry of the mode's section (exact match).
bool ContainerNameExists(const std::string& name, bool cloud);

// A cell of a row is about to take `new_text`. `row` holds the row as the
// grid shows it (the previous name among it); on return it holds the row as
// it is to be shown. False: the change is refused and the row stays as it
// was (the name is in use, or the provider's file cannot hold the name or
// key, each said with why; or the write failed, said by the writer). A
// rename writes the new entry before it removes the old one.
bool ApplyContainerCellChange(ContainerRow* row, int column, const std::string& new_text, bool cloud);

// Removes the row's entry; a failure for a name that is not empty is told
// ("Could not delete container"). The caller removes the row either way.
void DeleteContainerRow(const std::string& name, bool cloud);

// The key ids of each row's own container as the file holds them, matched by
// name; a row whose name has no entry keeps the key ids it shows.
void RefreshContainerKeys(std::vector<ContainerRow>* rows, bool cloud);

}  // namespace velkorcon

#endif  // VELKORCON_CONTAINER_ROWS_H
