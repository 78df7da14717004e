// obj_create.h - handlers of the "Keys/Objects - Generate" screen.
#ifndef VKSHELL_OBJ_CREATE_H
#define VKSHELL_OBJ_CREATE_H

#include "obj_screen.h"

// Declares one handler for each kind of key or object the screen can generate. They share one
// signature, an HSM session and a menu option in and an int result out, so a single function
// pointer type fits them all. HSESSIONCTX and SMenuOption must come in through obj_screen.h, the
// only header included here.
int ObjSubCreateOptDESKey(HSESSIONCTX session, SMenuOption* option);
int ObjSubCreateOpt3DESKey(HSESSIONCTX session, SMenuOption* option);
int ObjSubCreateOptDESXKey(HSESSIONCTX session, SMenuOption* option);
int ObjSubCreateOptAESKey(HSESSIONCTX session, SMenuOption* option);
int ObjSubCreateOptARC4Key(HSESSIONCTX session, SMenuOption* option);
int ObjSubCreateOptARC5Key(HSESSIONCTX session, SMenuOption* option);
int ObjSubCreateOptHMACKey(HSESSIONCTX session, SMenuOption* option);
int ObjSubCreateOptRSAKey(HSESSIONCTX session, SMenuOption* option);
int ObjSubCreateOptECCKey(HSESSIONCTX session, SMenuOption* option);
int ObjSubCreateOptECXKey(HSESSIONCTX session, SMenuOption* option);
int ObjSubCreateOptPqc(HSESSIONCTX session, SMenuOption* option);
int ObjSubCreateOptMAPObj(HSESSIONCTX session, SMenuOption* option);
int ObjSubCreateOptP11MAPObj(HSESSIONCTX session, SMenuOption* option);

#endif  // VKSHELL_OBJ_CREATE_H
