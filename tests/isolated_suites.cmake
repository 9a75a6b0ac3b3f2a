# Suites whose tests each run in a process of their own, because they depend on process-wide
# state that the code under test never resets by design. Every other suite runs as one process,
# its tests one after another. Each line: the suite, and why.

kestran_isolated_suite(PgnConfigTest
  "the transport settings are process-wide and never reset; each test reads a file from the defaults")
