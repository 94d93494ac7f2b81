// main.cpp - the kestd entry point (start-up lives in kestd.cpp).
int kestd_main(int argc, char** argv);

int main(int argc, char** argv) { return kestd_main(argc, argv); }
