// The statements of each module of the package, run by the loader on a prepared module.
#pragma once

#include "runtime/module.h"

namespace dravel {

void exec_root(const rt::Module& mod);               // dravel/__init__
void exec_write_source(const rt::Module& mod);       // dravel/write_source
void exec_utils(const rt::Module& mod);              // dravel/utils/__init__
void exec_script_utils(const rt::Module& mod);       // dravel/utils/script_utils
void exec_lenient_option_parser(const rt::Module& mod);  // dravel/utils/lenient_option_parser
void exec_capture(const rt::Module& mod);            // dravel/utils/capture
void exec_make(const rt::Module& mod);               // dravel/make/__init__
void exec_job(const rt::Module& mod);                // dravel/make/job
void exec_meat(const rt::Module& mod);               // dravel/make/meat
void exec_main(const rt::Module& mod);               // dravel/make/main

}  // namespace dravel
