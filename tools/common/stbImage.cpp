// The one translation unit that compiles the stb_image decoder (Debian's libstb-dev).
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>
