/* Python 3.7's Python.h includes <crypt.h> when its interpreter was built
   with one; zig's glibc headers have none, and the modules never call crypt(). */
