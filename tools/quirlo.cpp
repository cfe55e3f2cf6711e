// Placeholder until the renderer lands; replaced by the real command-line tool.
int main() { return 0; }
