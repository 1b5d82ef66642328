// main.cpp - the program's entry: hands the command line to the run.
#include "driver/run.h"

int main(int argc, char** argv) {
  return driver::run(argc, argv);
}
