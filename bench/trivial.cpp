// Does nothing: its wall time is what Wine itself takes to start and end a program built
// the way the launcher is (GUI subsystem, static C runtime), and its peak working set is the
// floor that any such program pays.
int main() { return 0; }
