CREATE TABLE meterdatahour (
  id           BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  meter_id     BIGINT NOT NULL,
  value        BIGINT,
  parameter_id BIGINT NOT NULL,
  year         INT NOT NULL,
  month        INT NOT NULL,
  day          INT NOT NULL,
  hour         INT NOT NULL,
  loginfo_id   INT NOT NULL,
  -- the select: equality on date and source, then the grouping columns in
  -- order, so the server reads the groups in index order without sorting
  KEY day_select (year, month, day, loginfo_id, meter_id, parameter_id, hour),
  -- the update: the day rows of one meter, parameter and date
  KEY day_rows (meter_id, parameter_id, year, month, day, hour)
);
