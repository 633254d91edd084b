#pragma once
// Each test process in a network of its own: at start-up (before any thread exists) the
// process moves into a new network namespace with only its loopback interface up. Fakes
// of the phone then listen on the phone's fixed ports (127.0.0.N:7832, the beacon's
// 7833) without meeting those of tests running at the same time, a subnet scan of
// 127.0.0.1-254 sees only this test's phones, and no packet can leave the machine at
// all. Every test executable links it (svt_add_test); where the system refuses a new
// namespace the process stays where it is and says so once on standard error.
namespace svt::test {

// True when this process runs in a network namespace of its own.
bool in_private_network();

}  // namespace svt::test
