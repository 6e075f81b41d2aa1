rounds_places = 1
wall_places = 1
bottleneck_places = 1
