; Sequential disk reads by bus-master DMA (see disk_read.inc).
%define DMA
%include "disk_read.inc"
