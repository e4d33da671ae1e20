// main.cpp: the entry operation of inlayer.
#include <new>

#include "imagelib/pnm.h"
#include "program.h"

int main(int argc, char** argv) {
    try {
        return runInlayer(argc, argv);
    } catch (const std::bad_alloc&) {
        pm_error("out of memory");
    }
}
