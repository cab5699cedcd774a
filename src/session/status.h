// Feeding the status file (status_file.h) from the session engine: a few
// calls where something the file shows changes, never on a tick of its own.
//
// Every call may come from any thread: one lock guards the record and the
// write. Nothing is written before the first cwmp_statusSettings, so the
// machine's unit tests, which never start the client loop, leave no file.
#pragma once

#include <cstdint>

struct CpeMachine;
struct CwmpUserData;

// The ACS URL, the connection-request URL and the next periodic Inform, as
// the settings now say (client loop thread: at start, after a re-read, when
// the periodic countdown starts again); writes the file.
void cwmp_statusSettings(const CwmpUserData* u);
// Events were raised or a retry wait was cut: writes the file when the
// pending events or the wait differ from the ones last written.
void cwmp_statusEvents(const CpeMachine* m);
// A session begins.
void cwmp_statusSessionStart(const CpeMachine* m);
// The session answered the ACS's request of the given kind (recv.h):
// faultCode 0 without a fault.
void cwmp_statusAnswered(int recvType, int faultCode);
// Why the running session fails, in a word or two ("connect", "timeout",
// "http 500"); the first reason given in a session is the one kept.
void cwmp_statusFailed(const char* why);
// The session ended (its retry wait armed when it failed).
void cwmp_statusSessionEnd(const CpeMachine* m, bool failed);
// Tests: forget that the file was started and what it last held, so that a
// test leaves no file written by the next.
void cwmp_statusTestReset();
