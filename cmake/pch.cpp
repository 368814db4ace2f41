// The source the shared precompiled headers are built with (see zivudez.cmake).
int main() { return 0; }
