// main.cpp - the program's entry: hands the command line to the run.
//
// Notes: closed standard descriptors are opened on /dev/null before anything
// else, so that the first file the run opens cannot become its standard
// input, output or error.
#include "driver/run.h"
#include "runtime/system.h"
#include "runtime/work_file.h"

int main(int argc, char** argv) {
  runtime::open_closed_standard_descriptors();
  const int status = driver::run(argc, argv);
  runtime::remove_lock_files();
  runtime::exit_at_once(status);
}
