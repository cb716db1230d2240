// Mail client (inbox, reader, composer): fills the hooks of the mail view once it exists.
'use strict';
