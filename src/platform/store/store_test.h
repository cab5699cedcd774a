// Test seams of the store.
#pragma once

// The n-th write, flush or rename of the state file from now fails (0: none).
void store_testFailIo(int n);
