// SPDX-License-Identifier: Apache-2.0
// dialog_interaction.h - the toolkit's dialogs behind the logic's
// UserInteraction. A call made from a worker thread is carried to the
// window thread and waited for.
#ifndef VELKORCON_DIALOG_INTERACTION_H
#define VELKORCON_DIALOG_INTERACTION_H

#include "hsm/user_interaction.h"

namespace velkorcon {

// Installs the dialog interaction for the rest of the process, with the
// busy cursor over long HSM calls and the HSM error dialog.
void InstallDialogInteraction();

}  // namespace velkorcon

#endif
