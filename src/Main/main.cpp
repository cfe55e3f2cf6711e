// Placeholder until start-up lands; replaced by the real main routine.
int main() { return 0; }
