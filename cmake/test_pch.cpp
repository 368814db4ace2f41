// Builds the test programs' shared precompiled header (see zivudez.cmake).
int main() { return 0; }
