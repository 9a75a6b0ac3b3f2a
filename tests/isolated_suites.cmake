# Suites whose tests each run in a process of their own, because they depend on process-wide
# state that the code under test never resets by design, or because each takes minutes and CTest
# should run them beside each other. Every other suite runs as one process, its tests one after
# another. Each line: the suite, and why.

kestran_isolated_suite(PgnConfigTest
  "the transport settings are process-wide and never reset; each test reads a file from the defaults")
kestran_isolated_suite(Seeds/Workload
  "each group of the workload checker's seeds takes minutes on busy cores: run as one, they were the test command's tail")
