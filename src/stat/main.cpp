// main.cpp - the kest-stat entry point (the program lives in stat.cpp).
#include "stat/stat.hpp"

int main(int argc, char** argv) { return stat_main(argc, argv); }
