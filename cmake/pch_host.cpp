// The host of a precompiled header that test or benchmark programs of its flags share.
int main() { return 0; }
