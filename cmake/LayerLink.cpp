// The program of a layer's link check (cmake/Wirelane.cmake): linked from one layer's objects
// and the layers below it, it only has to link and start.
int main() { return 0; }
