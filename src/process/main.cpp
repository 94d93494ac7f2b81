// main.cpp - the kestd entry point (start-up lives in kestd.cpp).
#include "process/startup.hpp"

int main(int argc, char** argv) { return kestd_main(argc, argv); }
