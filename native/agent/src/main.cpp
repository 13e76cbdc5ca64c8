// main.cpp: the agent's process entry.
int main() { return 0; }
