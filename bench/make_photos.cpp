// Writes N photo-sized JPEGs (640 x 480, quality 90) for the throughput of velmora-classify:
//   make_photos DIR N
// Each image has smooth gradients, edges and noise of its own, so decoding costs what a photo's
// does and no two images are alike.
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_photos DIR N\n");
        return 2;
    }
    const std::string dir = argv[1];
    const int count = std::atoi(argv[2]);
    constexpr int width = 640, height = 480;
    std::vector<unsigned char> px(width * height * 3);
    std::mt19937 noise(12345);
    for (int i = 0; i < count; ++i) {
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                for (int c = 0; c < 3; ++c) {
                    const int smooth = (x * (i % 7 + 1) / 5 + y * (c + 1) / 3 + i * 29) & 255;
                    const int edge = ((x / (16 + i % 32) + y / (12 + c * 8)) & 1) * 60;
                    px[(y * width + x) * 3 + c] = static_cast<unsigned char>((smooth + edge + noise() % 24) & 255);
                }
        char name[64];
        std::snprintf(name, sizeof name, "/photo%04d.jpg", i);
        if (!stbi_write_jpg((dir + name).c_str(), width, height, 3, px.data(), 90)) {
            std::fprintf(stderr, "make_photos: could not write %s%s\n", dir.c_str(), name);
            return 1;
        }
    }
    return 0;
}
