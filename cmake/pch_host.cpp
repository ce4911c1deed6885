// The one source of the targets that build the shared precompiled headers (vek_pch in
// cmake/VekTargets.cmake).
int main() { return 0; }
