// pam_bytes.h: PAM images built and taken apart byte by byte, independently
// of the library under test.
#ifndef INLAYER_TESTS_PAM_BYTES_H
#define INLAYER_TESTS_PAM_BYTES_H

#include <sstream>
#include <string>
#include <vector>

// A PAM image as the tests describe it: samples row by row, depth a pixel
// (the alpha sample last).
struct PamImage {
    int cols = 0;
    int rows = 0;
    int depth = 0;
    unsigned maxval = 0;
    std::string tupleType;
    std::vector<unsigned> samples;
    bool operator==(const PamImage&) const = default;
};

inline std::string encodePam(const PamImage& im) {
    std::ostringstream out;
    out << "P7\nWIDTH " << im.cols << "\nHEIGHT " << im.rows << "\nDEPTH " << im.depth << "\nMAXVAL " << im.maxval
        << "\nTUPLTYPE " << im.tupleType << "\nENDHDR\n";
    for (unsigned v : im.samples) {
        if (im.maxval > 255) out << static_cast<char>(v >> 8);
        out << static_cast<char>(v & 0xFF);
    }
    return out.str();
}

// Decodes the first PAM image of bytes as this project's writer lays it out
// (the header lines in the order encodePam writes them); *rest, when given,
// gets what follows. False when bytes do not hold such an image whole.
inline bool decodePam(const std::string& bytes, PamImage* im, std::string* rest = nullptr) {
    std::istringstream in(bytes);
    std::string word;
    *im = PamImage();
    if (!(in >> word) || word != "P7") return false;
    while (in >> word && word != "ENDHDR") {
        if (word == "WIDTH") in >> im->cols;
        else if (word == "HEIGHT") in >> im->rows;
        else if (word == "DEPTH") in >> im->depth;
        else if (word == "MAXVAL") in >> im->maxval;
        else if (word == "TUPLTYPE") in >> im->tupleType;
        else return false;
    }
    if (in.get() != '\n') return false;
    const std::size_t count = static_cast<std::size_t>(im->cols) * im->rows * im->depth;
    for (std::size_t i = 0; i < count; ++i) {
        int c = in.get();
        if (c == EOF) return false;
        unsigned v = static_cast<unsigned char>(c);
        if (im->maxval > 255) {
            c = in.get();
            if (c == EOF) return false;
            v = v << 8 | static_cast<unsigned char>(c);
        }
        im->samples.push_back(v);
    }
    if (rest) {
        std::ostringstream tail;
        tail << in.rdbuf();
        *rest = tail.str();
    }
    return true;
}

#endif
