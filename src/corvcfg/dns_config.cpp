#include "corvcfg/dns_config.h"

// The DNS records are plain data: their JSON form, copies and comparison come from the field
// lists and the defaulted members in the header.
