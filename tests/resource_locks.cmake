# Suites whose tests hold a resource only one test at a time can have: CTest runs no two
# tests of one lock at once. Each line: the suite and its lock.
# The machine's own loopback address, 127.0.0.1 (tests/support/loopback.h, same_machine):
kestran_resource_lock(SameMachineLoopback loopback-127.0.0.1)
kestran_resource_lock(ApplianceReports loopback-127.0.0.1)
kestran_resource_lock(StoreServerSameMachine loopback-127.0.0.1)
kestran_resource_lock(SameMachineZedaFile loopback-127.0.0.1)
