#include "sys/framework.hpp"
