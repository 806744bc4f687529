// A source a learner forgot main in: it compiles, and the linker says why
// it does not link.
int twice(int value) { return 2 * value; }
