// SPDX-License-Identifier: Apache-2.0
// HSM administration.
#include "screens/screens.h"

// Handlers for HSM information, firmware, logs, backup, monitoring and network tools, each a
// single forward to NotAvailableInThisBuild whose int result goes back to the caller as it is.
// None reads the session or option, so a null option would reach that call unchecked.
int HSMOptGetInfo(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int HSMOptFirmwareUpdate(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int HSMOptTelemetry(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int HSMOptPolicies(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int HSMSubLogsOptRetrieveLogs(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

// No confirmation is asked here before the forward, since this body clears nothing itself.
int HSMSubLogsOptClearLogs(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int HSMSubLogsOptFollow(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

// The prefix differs from the HSMSubLogsOpt handlers above; callers must use this exact spelling
// to link.
int HSMOptSubLogsOptHardware(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int HSMSubBackupOptBackup(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

// Shares no state with the backup handler, so neither depends on the other having run.
int HSMSubBackupOptRestore(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int HSMSubMonitoringOptMonitorResources(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int HSMSubMonitoringOptMonitorSessions(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int HSMSubToolsOptPing(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }

int HSMSubToolsOptTracert(HSESSIONCTX session, SMenuOption* option) { return NotAvailableInThisBuild(session, option); }
