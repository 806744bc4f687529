"""The tracer that runs inside gdb, in pieces that import without it: the
program's memory, the C libraries' streams, call sites, Windows modules,
threads, and the event loop that joins them. gdb_main.py is gdb's entry."""
