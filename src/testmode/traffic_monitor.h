// The test-mode traffic monitor thread.
#pragma once

// Reads and logs every event, ACL and SCO packet until stopped or a fault ends it; takes no
// argument and returns null.
extern "C" void* BT_Rx_Thread(void* unused);
