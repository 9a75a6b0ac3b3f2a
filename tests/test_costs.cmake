# Suites that take long, in seconds as the test command measured them on two cores (the
# longest of its trees): CTest starts them first in a new tree, so that they run beside the
# many short suites instead of ending a run alone. Only the order depends on these figures;
# a suite not listed costs nothing. Each line: the suite and its seconds.
# Label slow (the optimised tree):
kestran_test_cost(HostilePeersLong 76)
kestran_test_cost(Workload 68)
kestran_test_cost(RemovalCut 18)
kestran_test_cost(PowerLossRewriteStopped 11)
kestran_test_cost(BusyStore 10)
kestran_test_cost(PoolDamage 10)
kestran_test_cost(IndexUncleanTest 10)
kestran_test_cost(PowerLossFirstAppliance 8)
kestran_test_cost(BlobDefragPowerCut 7)
kestran_test_cost(PowerLossSecondAppliance 7)
# Labels unit, e2e and tsan:
kestran_test_cost(HostilePeersOwnLimit 33)
kestran_test_cost(HostilePeers 26)
kestran_test_cost(DmClientTest 26)
kestran_test_cost(Db2vtoolStop 22)
kestran_test_cost(Db2vtoolBackupRestore 20)
kestran_test_cost(Db2vtoolBeside 18)
kestran_test_cost(StreamBlob 17)
kestran_test_cost(Dnp4Session 13)
kestran_test_cost(Transports/DmClientRoundTrip 13)
kestran_test_cost(ApplianceStop 12)
kestran_test_cost(Db2vtoolBadInput 12)
kestran_test_cost(Db2vtoolFullPool 12)
kestran_test_cost(DataSession 11)
kestran_test_cost(Db2vtoolDamagedPool 10)
kestran_test_cost(ZedaAgainstTheAppliance 9)
kestran_test_cost(XcommTls 9)
kestran_test_cost(MiSessionTls 8)
kestran_test_cost(Table/DmClientFault 8)
