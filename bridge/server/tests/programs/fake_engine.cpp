// Stands in for rackmond where a test only needs an engine executable to be found.
int main() { return 0; }
