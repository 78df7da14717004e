// SPDX-License-Identifier: Apache-2.0
// smart_cards.h - the M-of-N partition states and actions of the smart-card
// screens and "My Auth M of N", and the card dialogue helpers they share.
#ifndef VKSHELL_SCREENS_SMART_CARDS_H
#define VKSHELL_SCREENS_SMART_CARDS_H

#include <string>

#include "velkor.h"

// M-of-N state of the logged-in user's partition as the console sees it.
enum class MofNStates { kUnknown = 1, kAbsent = 2, kInitial = 3, kAssociated = 4, kAuthorized = 5, kAuthorizedEphemeral = 6 };
// What the custodians may do from a state.
enum class MofNActions {
  kNone = 0,
  kAssociate = 1,
  kReassociate = 2,
  kAuthorize = 3,
  kReauthorize = 4,
  kAuthorizeEphemeral = 5,
  kReset = 6,
  kCheck = 7
};
enum class MofNNextCustodianActions { kNone = 0, kNextCustodian = 1 };

// Set-state codes of DNSAuthSetState.
inline constexpr BYTE kSetStateAssociate = 1;
inline constexpr BYTE kSetStateReset = 2;
inline constexpr BYTE kSetStateAuthorize = 3;
inline constexpr BYTE kSetStateSession = 4;
inline constexpr BYTE kSetStateCheck = 5;

bool GetMofNActions(MofNActions& action, MofNStates state);
bool GetMofNNextCustodianActions(MofNNextCustodianActions& choice);
namespace sc_helper {
MofNStates GetNsAuthState(DWORD state);
std::string GetStateMsg(MofNActions action);
std::string MakeNowWritingCardString(const char* text, int index, int count);
}  // namespace sc_helper

#endif  // VKSHELL_SCREENS_SMART_CARDS_H
