rounds_places = 5
wall_places = 5
bottleneck_places = 6
